#include <korvi-daemon/helper/dedup_key_store.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>

namespace Helper {

DedupKeyStore& DedupKeyStore::getInstance() {
  static DedupKeyStore holder;
  return holder;
}

void DedupKeyStore::renewStore() {
  auto fresh = std::make_shared<DedupEngine::CryptoKeyStore>();
  std::lock_guard<std::mutex> lock(mutex_);
  // The next account must not see the old account's key.
  store_ = std::move(fresh);
}

std::shared_ptr<DedupEngine::CryptoKeyStore> DedupKeyStore::getStore() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_;
}

}  // namespace Helper
