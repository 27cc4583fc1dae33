#include <korvi-daemon/cache/credential_store.h>

#include <korvi-daemon/utility/crypto.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/config/config.h>
#include <tolvkit/log/log.h>

#include "blowfish_cfb64.h"

namespace {

constexpr size_t kCipherKeySize = 4;
const char* const kCipherKeySetting = "credential_cipher_key";

}  // namespace

const std::string g_encChalleng("\x6b\x52\x1f\xa7", kCipherKeySize);

void SyncPassEnc(const std::string& plain, std::string& out, const std::string& key) {
  namespace crypto = AgentBackup::Utility::Crypto;
  out.clear();
  if (plain.empty() || key.size() != kCipherKeySize) return;
  const std::string cipher = Cache::detail::blowfishCfb64(key, plain, true);
  std::unique_ptr<char[]> text(crypto::SzBase64EncBuffer(reinterpret_cast<const unsigned char*>(cipher.data()),
                                                         static_cast<int>(cipher.size())));
  if (text) out = text.get();
}

void SyncPassDec(const std::string& text, std::string& out, const std::string& key) {
  out.clear();
  if (key.size() != kCipherKeySize) return;
  std::string decoded(text.size() + 1, '\0');
  size_t length = decoded.size();
  if (!AgentBackup::Utility::Crypto::EncBase64Dec(text.data(), text.size(), decoded.data(), &length)) return;
  decoded.resize(length);
  const std::string plain = Cache::detail::blowfishCfb64(key, decoded, false);
  out = plain.substr(0, plain.find('\0'));
}

std::optional<std::string> cipherKeyFromConfig(const std::string& configPath) {
  Config config(configPath);
  const std::string hex = config[kCipherKeySetting];
  if (hex.empty()) return g_encChalleng;
  if (hex.size() == 2 * kCipherKeySize) {
    try {
      return tolvkit::hexToBlob(hex);
    } catch (const tolvkit::exception::Exception&) {
      // Reported below, as for a value of the wrong length.
    }
  }
  TOLV_LOG_ERROR("%s in %s is not %zu hex digits\n", kCipherKeySetting, configPath.c_str(), 2 * kCipherKeySize);
  return std::nullopt;
}

CredentialStoreService::ICipher::~ICipher() = default;

CredentialStoreService& CredentialStoreService::getInstance() {
  static CredentialStoreService service;
  return service;
}

int CredentialStoreService::initialize(ICipher* cipher, Cache::IStore* store) {
  // Callers hand over fresh objects; one left behind by a refusal would leak.
  std::unique_ptr<ICipher> newCipher(cipher);
  std::unique_ptr<Cache::IStore> newStore(store);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!newCipher || !newStore) return -1;
  cipher_ = std::move(newCipher);
  store_ = std::move(newStore);
  return 0;
}

bool CredentialStoreService::isInitialized() const { return cipher_ && store_; }

int CredentialStoreService::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isInitialized() || key.empty()) return -1;
  std::string stored;
  if (cipher_->encrypt(value, stored) < 0) return -1;
  return store_->set(key, stored) < 0 ? -1 : 0;
}

int CredentialStoreService::get(const std::string& key, std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isInitialized() || key.empty()) return -1;
  std::string stored;
  if (store_->get(key, stored) < 0) return -1;
  return cipher_->decrypt(stored, value) < 0 ? -1 : 0;
}

int NoCipher::encrypt(const std::string& input, std::string& output) {
  output = input;
  return 0;
}

int NoCipher::decrypt(const std::string& input, std::string& output) {
  output = input;
  return 0;
}

Base64BlowfishCipher::Base64BlowfishCipher(std::string key) : key_(std::move(key)) {}

// A key of another length would store every secret as "": refused rather than reported as stored.
int Base64BlowfishCipher::encrypt(const std::string& input, std::string& output) {
  if (key_.size() != kCipherKeySize) return -1;
  SyncPassEnc(input, output, key_);
  return 0;
}

int Base64BlowfishCipher::decrypt(const std::string& input, std::string& output) {
  if (key_.size() != kCipherKeySize) return -1;
  SyncPassDec(input, output, key_);
  return 0;
}
