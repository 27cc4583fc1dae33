// The process-wide holder of the key store that every new dedup stream is given, so streams of one
// account share the cached stream data key; a reset of the connection replaces it by an empty one.
#pragma once

#include <memory>
#include <mutex>

namespace DedupEngine {
class CryptoKeyStore;
}

namespace Helper {

// Thread-safe: one mutex guards the held store.
class DedupKeyStore {
 public:
  // The process's holder, created on first use and kept until exit; it holds no store until the
  // first renewStore.
  static DedupKeyStore& getInstance();

  DedupKeyStore() = default;
  DedupKeyStore(const DedupKeyStore&) = delete;
  DedupKeyStore& operator=(const DedupKeyStore&) = delete;

  // Replaces the held store by a new empty one. Streams holding the old store keep it.
  void renewStore();
  // The held store; empty before the first renewStore.
  std::shared_ptr<DedupEngine::CryptoKeyStore> getStore() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<DedupEngine::CryptoKeyStore> store_;
};

}  // namespace Helper
