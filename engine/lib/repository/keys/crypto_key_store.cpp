/*
 * Supplies the key for encrypting a backup stream, together with its id and the account's public
 * key. get() asks the key service for the public key, then tries to open the copy stored with the
 * repository, and otherwise makes a random key wrapped for that public key. The current key and
 * the first public key seen are kept in Impl under a mutex, so setRepoRoot has to come before
 * get().
 */
#include <tolvdedup-engine/repository/crypto_key_store.h>

#include <mutex>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/platform/volume_identity.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

using tolvkit::exception::DedupEngine::DedupException;

struct CryptoKeyStore::Impl {
  tolvkit::Path root;
  std::shared_ptr<CryptoKey> key;
  uint64_t keyId = NEW_KEY_ID;
  std::string publicKey;
  std::mutex mutex;
};

CryptoKeyStore::CryptoKeyStore() : impl_(std::make_unique<Impl>()) {}

CryptoKeyStore::~CryptoKeyStore() = default;

void CryptoKeyStore::setRepoRoot(const tolvkit::Path& root) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->root = root;
}

std::tuple<std::shared_ptr<CryptoKey>, uint64_t, std::string> CryptoKeyStore::get(const tolvkit::AuthInfo& auth) {
  Impl& d = *impl_;
  // The lock is held across the service call and the reading of the repository info, so concurrent
  // callers run one after another and agree on the remembered public key.
  const std::lock_guard<std::mutex> lock(d.mutex);
  // The service's key id is not used: the key id belongs to the stored copy.
  const std::string publicKey = tolvkit::KorviServiceAgent::getPublicKey(auth).second;
  // The public key seen first is binding for the life of this store. The comparison comes before
  // d.key is touched, so a changed key raises and leaves the current key in place.
  if (!d.publicKey.empty() && d.publicKey != publicKey) {
    TOLV_THROW(DedupException, "public key should not be changed. original key[%s], current key[%s]",
               tolvkit::blobToHex(d.publicKey).c_str(), tolvkit::blobToHex(publicKey).c_str());
  }
  d.publicKey = publicKey;
  if (d.root.posix_str().empty() || auth.accountId.empty()) {
    TOLV_THROW(DedupException, "Invalid parameter:  repoRoot[%s], accountId[%s]", d.root.posix_str().c_str(),
               auth.accountId.c_str());
  }
  const auto [commitIds, stored] = loadRepoInfo(Repository::getRepoPath(d.root));
  if (stored) {
    std::string plain = CacheKey::decrypt(tolvkit::platform::currentVolumeIdentity().volumeUUID(d.root), auth.accountId,
                                          stored->localKey, CACHE_KEY_ITERATIONS);
    // Declared after plain and therefore destroyed before it, so the wipe runs while the string
    // still exists, also when an exception leaves the block.
    const ScopedWipe wipePlain(plain);
    // The stored key is reused only if it opened and its wrapped form belongs to the present
    // public key. If the CRC differs, control falls through to a new key and the commit ids are
    // not consulted.
    if (!plain.empty() && stored->publicKeyCrc == EncryptKeyInfo::getCRC(publicKey)) {
      d.key = std::make_shared<CryptoKey>(plain, stored->wrappedKey);
      d.keyId = stored->keyId;
      return {d.key, d.keyId, publicKey};
    }
  } else {
    // No stored key is acceptable only for a repository without commits. With ids such as 5, 0, 0
    // earlier data was committed under a key that is now absent, so a new key must not silently
    // take its place.
    for (const uint64_t id : commitIds) {
      if (id != 0) {
        TOLV_THROW(DedupException, "Crypto key is empty but has commit id ? repoRoot[%s]", d.root.posix_str().c_str());
      }
    }
  }
  std::string plain = tolvkit::randomBlob(Aes256CtrKeySize);
  const ScopedWipe wipePlain(plain);
  const std::string wrapped = RSAEncrypt(plain, publicKey, false);
  d.key = std::make_shared<CryptoKey>(plain, wrapped);
  // NEW_KEY_ID marks a key that has no stored id yet.
  d.keyId = NEW_KEY_ID;
  return {d.key, d.keyId, publicKey};
}

void CryptoKeyStore::set(const std::string& plainKey, const std::string& wrappedKey, const std::string& publicKey) {
  Impl& d = *impl_;
  const std::lock_guard<std::mutex> lock(d.mutex);
  // The arguments are checked before anything is assigned, so a refused call keeps the previous
  // key and public key.
  if (plainKey.empty()) TOLV_THROW(DedupException, "no plainKey");
  if (wrappedKey.empty()) TOLV_THROW(DedupException, "no encKey");
  if (publicKey.empty()) TOLV_THROW(DedupException, "no publicKey");
  d.key = std::make_shared<CryptoKey>(plainKey, wrappedKey);
  d.publicKey = publicKey;
}

void CryptoKeyStore::integration_test_set(const std::string& plainKey, const tolvkit::AuthInfo& auth) {
  Impl& d = *impl_;
  const std::lock_guard<std::mutex> lock(d.mutex);
  const std::string publicKey = tolvkit::KorviServiceAgent::getPublicKey(auth).second;
  d.key = std::make_shared<CryptoKey>(plainKey, RSAEncrypt(plainKey, publicKey, false));
  d.publicKey = publicKey;
}

std::shared_ptr<CryptoKey> CryptoKeyStore::integration_test_get() {
  if (!impl_->key) TOLV_THROW(DedupException, "no key");
  return impl_->key;
}

}  // namespace DedupEngine
