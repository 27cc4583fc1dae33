// The daemon's secrets (the device's private signing key): text values that pass through a
// cipher on their way into and out of a key-value store, and the Blowfish scrambling that the
// stored secrets and the stored proxy password share.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <korvi-daemon/cache/store.h>

// The built-in 4-byte Blowfish key. Values stored by any build stay readable by every build
// that uses the same bytes, so it never changes; a deployment may name other bytes in its
// configuration (cipherKeyFromConfig).
extern const std::string g_encChalleng;

// Blowfish-CFB64 of `plain` under the 4-byte `key` with a zero IV, as standard padded base64
// ("" for ""). `out` is emptied first; a key of another length leaves it empty.
void SyncPassEnc(const std::string& plain, std::string& out, const std::string& key = g_encChalleng);
// The reverse: `out` holds the decrypted bytes up to the first zero byte; it stays empty when
// `text` is not entirely valid base64 or the key is not 4 bytes.
void SyncPassDec(const std::string& text, std::string& out, const std::string& key = g_encChalleng);

// The key named by "credential_cipher_key" (8 hex digits) of the configuration file at
// `configPath`; g_encChalleng when the file or the key is missing or empty. nullopt, logged,
// when the value is not 8 hex digits: a wrong key would make every stored secret unreadable.
std::optional<std::string> cipherKeyFromConfig(const std::string& configPath);

// Thread-safe: one mutex serialises set and get, cipher and store work included; the store's
// own locks (the system database's) are taken inside it, never the other way round.
class CredentialStoreService {
 public:
  // Results of both: 0 or positive on success, negative on failure. Stateless implementations
  // may run on any thread; the service calls them under its mutex.
  class ICipher {
   public:
    virtual ~ICipher();
    virtual int encrypt(const std::string& input, std::string& output) = 0;
    virtual int decrypt(const std::string& input, std::string& output) = 0;
  };

  // The daemon's one service; other instances (tests, tools) are independent of it.
  static CredentialStoreService& getInstance();
  CredentialStoreService() = default;

  // Takes ownership of both arguments. When neither is null installs them (releasing the ones
  // held before) and returns 0; otherwise deletes the one given and returns -1, keeping the
  // previous state.
  int initialize(ICipher* cipher, Cache::IStore* store);
  // True when a cipher and a store are installed. Takes no lock.
  bool isInitialized() const;
  // -1 when not initialised, for an empty key, or when the cipher or the store fails.
  int set(const std::string& key, const std::string& value);
  // The same; a failed store read leaves `value` unchanged.
  int get(const std::string& key, std::string& value);

  CredentialStoreService(const CredentialStoreService&) = delete;
  CredentialStoreService& operator=(const CredentialStoreService&) = delete;

 private:
  std::mutex mutex_;
  std::unique_ptr<ICipher> cipher_;
  std::unique_ptr<Cache::IStore> store_;
};

// Passes values through unchanged.
class NoCipher : public CredentialStoreService::ICipher {
 public:
  int encrypt(const std::string& input, std::string& output) override;
  int decrypt(const std::string& input, std::string& output) override;
};

// SyncPassEnc/SyncPassDec under one key; both always return 0 (a damaged stored text reads as
// an empty or cut value).
class Base64BlowfishCipher : public CredentialStoreService::ICipher {
 public:
  explicit Base64BlowfishCipher(std::string key = g_encChalleng);
  int encrypt(const std::string& input, std::string& output) override;
  int decrypt(const std::string& input, std::string& output) override;

 private:
  std::string key_;
};
