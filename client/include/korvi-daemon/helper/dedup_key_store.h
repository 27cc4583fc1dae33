// The process-wide holder of the key store that every new dedup stream is given, so streams of one
// account share the cached stream data key; a reset of the connection replaces it by an empty one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace Helper {

// The engine's key store as the daemon sees it: only its ownership travels here.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
};

// Makes a new, empty key store; raises when it cannot.
using KeyStoreFactory = std::function<std::shared_ptr<KeyStore>()>;

// Thread-safe: one mutex guards the factory and the held store.
class DedupKeyStore {
 public:
  // The process's holder, created on first use and kept until exit; it holds no store until the
  // first renewStore.
  static DedupKeyStore& getInstance();

  explicit DedupKeyStore(KeyStoreFactory factory = {});
  DedupKeyStore(const DedupKeyStore&) = delete;
  DedupKeyStore& operator=(const DedupKeyStore&) = delete;

  void setFactory(KeyStoreFactory factory);
  // Replaces the held store by a new one from the factory (by nothing while no factory is
  // installed). Streams holding the old store keep it.
  void renewStore();
  // The held store; empty when none.
  std::shared_ptr<KeyStore> getStore() const;

 private:
  mutable std::mutex mutex_;
  KeyStoreFactory factory_;
  std::shared_ptr<KeyStore> store_;
};

}  // namespace Helper
