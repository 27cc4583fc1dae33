// The per-process store of stream data keys: which key a new stream of the repository
// encrypts under, cached in the repository information between runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/crypto_key.h>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine {

// Hands every new stream of the process its data key: the one cached in the repository
// information while the account's public key is unchanged, else a new random key wrapped
// for the public key. All operations but integration_test_get hold one mutex for their
// whole run, service call included.
class CryptoKeyStore {
 public:
  CryptoKeyStore();
  ~CryptoKeyStore();
  CryptoKeyStore(const CryptoKeyStore&) = delete;
  CryptoKeyStore& operator=(const CryptoKeyStore&) = delete;

  // The repository whose "repo_info" get() reads.
  void setRepoRoot(const tolvkit::Path& root);

  // (current key, key id, account public key PEM). The key id is NEW_KEY_ID for a new key.
  // DedupException "public key should not be changed. ..." when the service's public
  // key differs from the one seen before (the current key stays); "Invalid parameter:
  //  repoRoot[..], accountId[..]" for an unset root or account; "Crypto key is empty but
  // has commit id ? repoRoot[..]" when nothing is cached but a stream has committed.
  // Service, "repo_info", decryption and wrapping failures propagate.
  std::tuple<std::shared_ptr<CryptoKey>, uint64_t, std::string> get(const tolvkit::AuthInfo& auth);
  // Installs a key given by the caller; DedupException "no plainKey" / "no encKey" /
  // "no publicKey" for an empty argument (in that order). The key id stays.
  void set(const std::string& plainKey, const std::string& wrappedKey, const std::string& publicKey);

  // For integration tests of the engine without a repository: wraps `plainKey` for the
  // service's public key and installs it.
  void integration_test_set(const std::string& plainKey, const tolvkit::AuthInfo& auth);
  // DedupException "no key" when none is installed.
  std::shared_ptr<CryptoKey> integration_test_get();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
