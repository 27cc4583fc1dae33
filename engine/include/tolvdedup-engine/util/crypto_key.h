// Key objects in guarded memory and the local protection of a cached stream key. The
// per-process store that decides which data key a new stream encrypts under reads the
// repository and lives with it (tolvdedup-engine/repository/crypto_key_store.h).
//
// A stream data key is 32 random bytes (AES-256); it travels with its wrapped form, the
// key encrypted by RSA-OAEP (default digest) under the account's public key, 512 bytes
// for the 4096-bit account key. Key objects copy their bytes into libsodium-guarded,
// read-only memory that is wiped when the object goes; they are neither copyable nor
// movable and are shared through smart pointers. Immutable, so any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace DedupEngine {

namespace detail {
class GuardedBytes;
}

inline constexpr uint64_t Aes256CtrKeySize = 32;
inline constexpr uint64_t ENC_DATA_KEY_SIZE = 512;
// PBKDF2 iterations of the cached-key protection.
inline constexpr uint32_t CACHE_KEY_ITERATIONS = 100000;
// The key id of a stream key the service has not numbered yet.
inline constexpr uint64_t NEW_KEY_ID = UINT64_MAX;

// A 32-byte data key.
class CryptoPlainKey {
 public:
  // DedupException "bad key size[..] bytes, should be[32] bytes" for another length;
  // guarded-memory failures raise by errno ("failed to sodium_mlock crypto key, ...").
  explicit CryptoPlainKey(const std::string& key);
  virtual ~CryptoPlainKey();
  CryptoPlainKey(const CryptoPlainKey&) = delete;
  CryptoPlainKey& operator=(const CryptoPlainKey&) = delete;

  const unsigned char* key() const;
  size_t keySize() const { return Aes256CtrKeySize; }

 private:
  std::unique_ptr<detail::GuardedBytes> key_;
};

// A data key with its 512-byte wrapped form.
class CryptoKey : public CryptoPlainKey {
 public:
  // The plain key as CryptoPlainKey; then DedupException "bad key enc size[..] bytes,
  // should be[512] bytes" for another wrapped length (the plain part is released first).
  CryptoKey(const std::string& plainKey, const std::string& wrappedKey);
  ~CryptoKey() override;

  const unsigned char* encKey() const;
  size_t encKeySize() const { return ENC_DATA_KEY_SIZE; }

  // The wrapped forms differ (the plain keys are not compared).
  bool operator!=(const CryptoKey& other) const;

 private:
  std::unique_ptr<detail::GuardedBytes> encKey_;
};

// Key bytes of any length: a PEM private key, an unwrapped data key.
class DecryptKey {
 public:
  explicit DecryptKey(const std::string& bytes);
  ~DecryptKey();
  DecryptKey(const DecryptKey&) = delete;
  DecryptKey& operator=(const DecryptKey&) = delete;

  const unsigned char* key() const;
  size_t keySize() const;

 private:
  std::unique_ptr<detail::GuardedBytes> bytes_;
};

// 32 bytes from the system's random source.
std::string createDataKey();

// AES-256-GCM protection of a cached key under two secrets a and b: key =
// PBKDF2-HMAC-SHA256(a, b, n, 32), IV = PBKDF2-HMAC-SHA256(b, a, n, 12). The stream key
// store uses a = the UUID of the repository's volume, b = the account id, so the cached
// key in "repo_info" opens only on the same volume for the same account.
class CacheKey {
 public:
  static std::pair<std::string, std::string> generateKeyIV(const std::string& a, const std::string& b,
                                                           uint32_t iterations);
  // Ciphertext followed by the 16-byte tag (48 bytes for a data key).
  static std::string encrypt(const std::string& a, const std::string& b, const std::string& plaintext,
                             uint32_t iterations);
  // DedupException when the tag does not verify (other secrets, damaged text).
  static std::string decrypt(const std::string& a, const std::string& b, const std::string& ciphertext,
                             uint32_t iterations);
};

// The key of an open stream as the engine worker holds it.
class CryptoKeyWrap {
 public:
  CryptoKeyWrap(uint64_t keyId, uint32_t publicKeyCrc, std::unique_ptr<CryptoKey> key);
  ~CryptoKeyWrap();

  uint64_t getKeyId() const { return keyId_; }
  uint32_t getPublicKeyCrc() const { return publicKeyCrc_; }
  const CryptoKey* getKey() const { return key_.get(); }
  // Hands the key to its user; the wrap holds none afterwards.
  std::unique_ptr<CryptoKey> takeKey() { return std::move(key_); }

  // DedupException "key id not match: last key id[..], server dispatched keyId[..]" when
  // this wrap holds a known id (not NEW_KEY_ID) other than `keyId`.
  void checkKeyId(uint64_t keyId) const;
  // Same wrapped bytes; false when only one side has a key, true when neither has.
  bool compare(const CryptoKey* other) const;

 private:
  uint64_t keyId_;
  uint32_t publicKeyCrc_;
  std::unique_ptr<CryptoKey> key_;
};

}  // namespace DedupEngine
