// The engine's client logic for the account key service: proving the user's password,
// fetching and decrypting the account's master keys (RSA), decrypting a repository's
// top-level key with them, and registering a new key set.
//
// The REST calls are the core library's service agent's; RSA here is OAEP with SHA-256;
// passwords become 32-byte AES keys by PBKDF2-HMAC-SHA256. Encrypted texts are
// "<Base64 IV or nonce>@<Base64 cipher>" (a top-level key:
// "<Base64 nonce>@<Base64 RSA-wrapped AES key>@<Base64 AES-GCM cipher>"). The functions
// keep no state and may run on any thread; nothing is retried here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/service_agent/key_records.h>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine {
class DecryptKey;
}

namespace DedupEngine::API::KorviKeyService {

// Configuration key (config.txt of the working space) of the seed from which
// registerEncryptKey derives the shared key; DEFAULT_SHARED_KEY_SEED when absent or empty.
inline constexpr char SHARED_KEY_SEED_KEY[] = "key_service_shared_seed";
inline constexpr char DEFAULT_SHARED_KEY_SEED[] = "Kv5hAr3d!";
// PBKDF2 iterations of the keys registerEncryptKey derives.
inline constexpr uint32_t REGISTER_KEY_ITERATIONS = 100000;

struct MasterKeyInfo {
  std::string keyId;       // the key set's rsa_key_id
  std::string privateKey;  // PKCS #8 PEM, the Base64 text on one line
  std::string publicKey;   // SubjectPublicKeyInfo PEM of the same shape
  uint64_t createdAt = 0;
};

// AES-256-CBC under `key` with a random 16-character IV: "<Base64 IV>@<Base64 cipher>".
// Exception "invalid AES key. invalid size[..], correct size[32]" for another key size.
std::string aesEncryptKey(const std::string& text, const std::string& key);

// The service's verification challenge decrypted with the password and answered: the
// verify result and the 32-byte password key. InvalidDecryptPassword "can not decrypt
// verification text" when the password does not open the challenge, "wrong decryption
// password" when the service refuses the answer ("Unauthorized error").
std::pair<tolvkit::VerifyResult, std::string> verifyPassword(const tolvkit::AuthInfo& auth,
                                                             const std::string& password);

// Every master key of the account, private halves decrypted, in the service's order.
std::vector<MasterKeyInfo> getAllMasterKey(const tolvkit::AuthInfo& auth, const std::string& password);

// (public key PEM, key id) of the last master key; Exception "no shared key" for none.
std::pair<std::string, std::string> getLatestMasterPublicKey(const tolvkit::AuthInfo& auth,
                                                             const std::string& password);

// The repository's top-level key, decrypted with the master key `keyId`. Exceptions:
// "invalid encrypted private key. ..." for an empty argument, "unknown format of
// encrypted key [..]" unless three "@"-separated parts, "invalid size of nonce [..]",
// "not found shared key by key id [..]"; the password errors of verifyPassword.
std::unique_ptr<DecryptKey> decryptTopLevelKey(const tolvkit::AuthInfo& auth, const std::string& password,
                                               const std::string& keyId, const std::string& encryptedKey);

// Creates the account's key set at the service for the key pair (public PEM, private
// key text): returns (the registration id, the shared key).
std::pair<std::string, std::string> registerEncryptKey(const tolvkit::AuthInfo& auth, const std::string& password,
                                                       const std::string& publicKeyPem, const std::string& privateKey);

}  // namespace DedupEngine::API::KorviKeyService
