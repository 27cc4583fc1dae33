#include <korvi-daemon/helper/dedup_key_store.h>

namespace Helper {

DedupKeyStore& DedupKeyStore::getInstance() {
  static DedupKeyStore holder;
  return holder;
}

DedupKeyStore::DedupKeyStore(KeyStoreFactory factory) : factory_(std::move(factory)) {}

void DedupKeyStore::setFactory(KeyStoreFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_ = std::move(factory);
}

void DedupKeyStore::renewStore() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old store is dropped even without a factory: the next account must not see its key.
  store_ = factory_ ? factory_() : nullptr;
}

std::shared_ptr<KeyStore> DedupKeyStore::getStore() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_;
}

}  // namespace Helper
