#include <tolvdedup-engine/repository/korvi_key_service.h>

#include <cstring>

#include <tolvkit/checksum/random.h>
#include <tolvkit/config/config.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::API::KorviKeyService {

namespace ex = tolvkit::exception;

namespace {

constexpr uint32_t AES_KEY_SIZE = 32;
constexpr size_t RECOVERY_KEY_LENGTH = 36;
// What the service answers for a verification text it does not accept.
constexpr char UNAUTHORIZED_TEXT[] = "Unauthorized error";

std::string alphanumerics() {
  std::string alphabet;
  for (char c = '0'; c <= '9'; ++c) alphabet += c;
  for (char c = 'A'; c <= 'Z'; ++c) alphabet += c;
  for (char c = 'a'; c <= 'z'; ++c) alphabet += c;
  return alphabet;
}

// 62 letters and digits and 15 punctuation characters.
std::string recoveryAlphabet() { return alphanumerics() + "!#$%&*+-.=?@^_~"; }

std::string b64(const std::string& bytes) { return tolvkit::toBase64(bytes, tolvkit::Base64Mode::Standard); }

std::string unb64(const std::string& text) { return tolvkit::fromBase64(text, tolvkit::Base64Mode::Standard); }

void checkAesKey(const std::string& key) {
  if (key.size() != AES_KEY_SIZE) {
    TOLV_THROW(ex::Exception, "invalid AES key. invalid size[%d], correct size[%d]", static_cast<int>(key.size()),
               static_cast<int>(AES_KEY_SIZE));
  }
}

const unsigned char* keyBytes(const std::string& key) { return reinterpret_cast<const unsigned char*>(key.data()); }

std::string pem(const char* kind, const std::string& der) {
  return std::string("-----BEGIN ") + kind + "-----\n" + b64(der) + "\n-----END " + kind + "-----\n";
}

// GCM decryption into a string; the result buffer is wiped.
std::string gcmDecrypt(const std::string& cipher, const std::string& key, const std::string& nonce) {
  if (nonce.size() < AES_GCM_IV_SIZE)
    TOLV_THROW(ex::Exception, "invalid size of nonce [%zd]", static_cast<ssize_t>(nonce.size()));
  unsigned char iv[AES_GCM_IV_SIZE];
  std::memcpy(iv, nonce.data(), sizeof(iv));
  const CipherResult plain = aes256GcmDecrypt(cipher.data(), cipher.size(), keyBytes(key), iv);
  std::string text(plain.first.get(), plain.second);
  std::memset(plain.first.get(), 0, plain.second);
  return text;
}

// A 9-character seed of the program's own unless the configuration names another.
std::string sharedKeySeed() {
  const tolvkit::Path path = tolvkit::getConfigPath();
  if (path.exists()) {
    Config config(path.posix_str());
    const std::string value = config[SHARED_KEY_SEED_KEY];
    if (!value.empty()) return value;
  }
  return DEFAULT_SHARED_KEY_SEED;
}

// The file-local text form of the verification texts at registration.
std::string encryptVT(const std::string& text, const std::string& key) {
  checkAesKey(key);
  const std::string nonce = tolvkit::randomString(AES_GCM_IV_SIZE, alphanumerics());
  unsigned char iv[AES_GCM_IV_SIZE];
  std::memcpy(iv, nonce.data(), sizeof(iv));
  const CipherResult cipher = aes256GcmEncrypt(text.data(), text.size(), keyBytes(key), iv);
  return b64(nonce) + "@" + b64(std::string(cipher.first.get(), cipher.second));
}

bool isRejectedVerification(const ex::Unauthorized& e) {
  // The agents append "; <request>" to the service's text.
  const std::string text = e.what();
  const std::string amended = std::string(UNAUTHORIZED_TEXT) + "; ";
  return text == UNAUTHORIZED_TEXT || text.compare(0, amended.size(), amended) == 0;
}

}  // namespace

std::string aesEncryptKey(const std::string& text, const std::string& key) {
  checkAesKey(key);
  const std::string ivText = tolvkit::randomString(AES_CBC_IV_SIZE, alphanumerics());
  unsigned char iv[AES_CBC_IV_SIZE];
  std::memcpy(iv, ivText.data(), sizeof(iv));
  const CipherResult cipher = aes256CbcEncrypt(text.data(), text.size(), keyBytes(key), iv);
  return b64(ivText) + "@" + b64(std::string(cipher.first.get(), cipher.second));
}

std::pair<tolvkit::VerifyResult, std::string> verifyPassword(const tolvkit::AuthInfo& auth,
                                                             const std::string& password) {
  const tolvkit::PreVerifyInfo challenge = tolvkit::KorviServiceAgent::preVerify(auth);
  std::string passwordKey = getKeyPbkdf2(password, challenge.salt, challenge.keyIteration, AES_KEY_SIZE);
  try {
    if (challenge.iv.size() != AES_CBC_IV_SIZE) {
      TOLV_THROW(ex::Exception, "invalid iv. size: [%d], should be [%d]", static_cast<int>(challenge.iv.size()),
                 static_cast<int>(AES_CBC_IV_SIZE));
    }
    unsigned char iv[AES_CBC_IV_SIZE];
    std::memcpy(iv, challenge.iv.data(), sizeof(iv));
    std::string text;
    try {
      const CipherResult plain =
          aes256CbcDecrypt(challenge.cipherText.data(), challenge.cipherText.size(), keyBytes(passwordKey), iv);
      text.assign(plain.first.get(), plain.second);
    } catch (const ex::DedupEngine::DedupException&) {
      TOLV_THROW(ex::InvalidDecryptPassword, "can not decrypt verification text");
    }
    try {
      tolvkit::VerifyResult verified = tolvkit::KorviServiceAgent::verify(auth, text);
      wipe(text);
      return {std::move(verified), std::move(passwordKey)};
    } catch (const ex::Unauthorized& e) {
      if (isRejectedVerification(e)) TOLV_THROW(ex::InvalidDecryptPassword, "wrong decryption password");
      throw;
    }
  } catch (...) {
    wipe(passwordKey);
    throw;
  }
}

std::vector<MasterKeyInfo> getAllMasterKey(const tolvkit::AuthInfo& auth, const std::string& password) {
  auto [verified, passwordKey] = verifyPassword(auth, password);
  const ScopedWipe wipeKey(passwordKey);
  std::vector<MasterKeyInfo> keys;
  try {
    for (const tolvkit::SharedKeyInfo& set : verified.sharedKeys) {
      std::string der = gcmDecrypt(set.privateKey, passwordKey, set.privateNonce);
      const ScopedWipe wipeDer(der);
      keys.push_back(
          MasterKeyInfo{set.rsaKeyId, pem("PRIVATE KEY", der), pem("PUBLIC KEY", set.publicKey), set.createdAt});
    }
  } catch (...) {
    for (MasterKeyInfo& key : keys) wipe(key.privateKey);
    throw;
  }
  return keys;
}

std::pair<std::string, std::string> getLatestMasterPublicKey(const tolvkit::AuthInfo& auth,
                                                             const std::string& password) {
  std::vector<MasterKeyInfo> keys = getAllMasterKey(auth, password);
  for (MasterKeyInfo& key : keys) wipe(key.privateKey);
  if (keys.empty()) TOLV_THROW(ex::Exception, "no shared key");
  return {keys.back().publicKey, keys.back().keyId};
}

std::unique_ptr<DecryptKey> decryptTopLevelKey(const tolvkit::AuthInfo& auth, const std::string& password,
                                               const std::string& keyId, const std::string& encryptedKey) {
  if (password.empty() || keyId.empty() || encryptedKey.empty()) {
    TOLV_THROW(ex::Exception, "invalid encrypted private key. key size[%d], master key size[%d]",
               static_cast<int>(encryptedKey.size()), static_cast<int>(keyId.size()));
  }
  const std::vector<std::string> parts = tolvkit::fmt::split(encryptedKey, "@", false);
  if (parts.size() != 3) TOLV_THROW(ex::Exception, "unknown format of encrypted key [%s]", encryptedKey.c_str());
  const std::string nonce = unb64(parts[0]);
  const std::string wrapped = unb64(parts[1]);
  const std::string cipher = unb64(parts[2]);
  if (nonce.size() != AES_GCM_IV_SIZE) {
    TOLV_THROW(ex::Exception, "invalid size of nonce [%zd]", static_cast<ssize_t>(nonce.size()));
  }

  std::unique_ptr<DecryptKey> masterKey;
  {
    std::vector<MasterKeyInfo> keys = getAllMasterKey(auth, password);
    for (MasterKeyInfo& key : keys) {
      if (!masterKey && key.keyId == keyId) masterKey = std::make_unique<DecryptKey>(key.privateKey);
    }
    // From here on the private halves live in guarded memory only.
    for (MasterKeyInfo& key : keys) wipe(key.privateKey);
  }
  if (!masterKey) TOLV_THROW(ex::Exception, "not found shared key by key id [%s]", keyId.c_str());

  std::string masterPem(reinterpret_cast<const char*>(masterKey->key()), masterKey->keySize());
  const ScopedWipe wipePem(masterPem);
  std::string aesKey = RSADecrypt(wrapped, masterPem, true);
  const ScopedWipe wipeAes(aesKey);
  checkAesKey(aesKey);
  std::string topLevel = gcmDecrypt(cipher, aesKey, nonce);
  const ScopedWipe wipeTop(topLevel);
  return std::make_unique<DecryptKey>(topLevel);
}

std::pair<std::string, std::string> registerEncryptKey(const tolvkit::AuthInfo& auth, const std::string& password,
                                                       const std::string& publicKeyPem, const std::string& privateKey) {
  std::string recoveryText = tolvkit::randomString(RECOVERY_KEY_LENGTH, recoveryAlphabet());
  const ScopedWipe wipeRecoveryText(recoveryText);
  const auto [accountText, recoveryVerificationText] = tolvkit::KorviServiceAgent::preRegisterKey(auth);
  const std::string email = tolvkit::KorviServiceAgent::getAccountEmail(auth);

  std::string passwordKey = getKeyPbkdf2(password, email, REGISTER_KEY_ITERATIONS, AES_KEY_SIZE);
  const ScopedWipe wipePassword(passwordKey);
  std::string recoveryKey = getKeyPbkdf2(recoveryText, email, REGISTER_KEY_ITERATIONS, AES_KEY_SIZE);
  const ScopedWipe wipeRecovery(recoveryKey);
  std::string sharedKey = getKeyPbkdf2(sharedKeySeed(), email, REGISTER_KEY_ITERATIONS, AES_KEY_SIZE);

  try {
    tolvkit::RegisterParams params;
    params.publicKey = b64(publicKeyPem);
    params.accountPrivateKey = aesEncryptKey(privateKey, passwordKey);
    params.recoveryPrivateKey = aesEncryptKey(privateKey, recoveryKey);
    params.accountCipherText = encryptVT(accountText, passwordKey);
    params.recoveryCipherText = encryptVT(recoveryVerificationText, recoveryKey);
    params.sharedKey = b64(RSAEncrypt(sharedKey, publicKeyPem, true));
    params.recoveryKey = b64(RSAEncrypt(recoveryKey, publicKeyPem, true));
    return {tolvkit::KorviServiceAgent::registerKey(auth, params), sharedKey};
  } catch (...) {
    wipe(sharedKey);
    throw;
  }
}

}  // namespace DedupEngine::API::KorviKeyService
