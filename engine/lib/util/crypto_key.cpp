/*
 * Checks the size of key material, keeps it in GuardedBytes blocks owned by the key objects, and
 * seals or opens a byte string with AES-256-GCM under a key and nonce that PBKDF2 derives from two
 * strings. CacheKey::encrypt and CacheKey::decrypt go through one helper, so equal inputs derive
 * an equal key and nonce on both sides and neither has to be stored. CryptoKeyWrap owns a
 * CryptoKey beside its id and compares it through CryptoKey's operator, which looks at the wrapped
 * bytes alone.
 */
#include <tolvdedup-engine/util/crypto_key.h>

#include <cstring>
#include <future>

#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/exception.h>

#include "guarded_memory.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;
using detail::GuardedBytes;
using ex::DedupEngine::DedupException;

CryptoPlainKey::CryptoPlainKey(const std::string& key) {
  // key() hands out a bare pointer, so this exact size is what lets callers read Aes256CtrKeySize
  // bytes from it. The check precedes the allocation: a refused key never gets a guarded block.
  if (key.size() != Aes256CtrKeySize) {
    TOLV_THROW(DedupException, "bad key size[%zd] bytes, should be[%zd] bytes", static_cast<ssize_t>(key.size()),
               static_cast<ssize_t>(Aes256CtrKeySize));
  }
  key_ = std::make_unique<GuardedBytes>(key.data(), key.size(), GuardedBytes::Part::Key);
}

CryptoPlainKey::~CryptoPlainKey() = default;

const unsigned char* CryptoPlainKey::key() const { return key_->data(); }

CryptoKey::CryptoKey(const std::string& plainKey, const std::string& wrappedKey) : CryptoPlainKey(plainKey) {
  // A throw here destroys the base, which releases the plain part.
  if (wrappedKey.size() != ENC_DATA_KEY_SIZE) {
    TOLV_THROW(DedupException, "bad key enc size[%zu] bytes, should be[%zu] bytes", wrappedKey.size(),
               static_cast<size_t>(ENC_DATA_KEY_SIZE));
  }
  encKey_ = std::make_unique<GuardedBytes>(wrappedKey.data(), wrappedKey.size(), GuardedBytes::Part::EncKey);
}

CryptoKey::~CryptoKey() = default;

const unsigned char* CryptoKey::encKey() const { return encKey_->data(); }

bool CryptoKey::operator!=(const CryptoKey& other) const {
  // The constructor fixed both buffers at ENC_DATA_KEY_SIZE, so the compare stays in bounds. The
  // plain part has no say: one plain key wrapped twice with different results counts as two keys.
  return std::memcmp(encKey(), other.encKey(), ENC_DATA_KEY_SIZE) != 0;
}

// Any length is taken, even zero, so readers must go by keySize().
DecryptKey::DecryptKey(const std::string& bytes)
    : bytes_(std::make_unique<GuardedBytes>(bytes.data(), bytes.size(), GuardedBytes::Part::Key)) {}

DecryptKey::~DecryptKey() = default;

const unsigned char* DecryptKey::key() const { return bytes_->data(); }

size_t DecryptKey::keySize() const { return bytes_->size(); }

std::string createDataKey() { return tolvkit::randomBlob(Aes256CtrKeySize); }

// The strings swap roles: a is the password and b the salt for the key, the reverse for the IV.
std::pair<std::string, std::string> CacheKey::generateKeyIV(const std::string& a, const std::string& b,
                                                            uint32_t iterations) {
  // The two derivations are independent and each costs all its rounds: the IV's runs beside the key's.
  std::future<std::string> iv =
      std::async(std::launch::async, [&] { return getKeyPbkdf2(b, a, iterations, AES_GCM_IV_SIZE); });
  // Declared outside the try block so that the handler can still reach and wipe it.
  std::string key;
  try {
    key = getKeyPbkdf2(a, b, iterations, AES256_KEY_SIZE);
    // std::move is only a cast here. iv.get() is evaluated before the pair is built, so if it
    // throws, key still holds its bytes for the handler.
    return {std::move(key), iv.get()};
  } catch (...) {
    wipe(key);
    // The future is still valid only when the key's own derivation threw. The IV is then collected
    // and wiped, and a second error is dropped so that the first one is rethrown.
    if (iv.valid()) {
      try {
        std::string unused = iv.get();
        wipe(unused);
      } catch (...) {}
    }
    throw;
  }
}

namespace {

// One GCM pass under the key and nonce CacheKey derives; derived material is wiped.
std::string cacheKeyGcm(bool encrypt, const std::string& a, const std::string& b, const std::string& input,
                        uint32_t iterations) {
  auto [key, iv] = CacheKey::generateKeyIV(a, b, iterations);
  // Both guards also run when the GCM call throws, as on a tag mismatch.
  const ScopedWipe wipeKey(key);
  const ScopedWipe wipeIv(iv);
  unsigned char nonce[AES_GCM_IV_SIZE];
  std::memcpy(nonce, iv.data(), sizeof(nonce));
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const CipherResult out = encrypt ? aes256GcmEncrypt(input.data(), input.size(), keyBytes, nonce)
                                   : aes256GcmDecrypt(input.data(), input.size(), keyBytes, nonce);
  std::string result(out.first.get(), out.second);
  std::memset(out.first.get(), 0, out.second);
  return result;
}

}  // namespace

std::string CacheKey::encrypt(const std::string& a, const std::string& b, const std::string& plaintext,
                              uint32_t iterations) {
  return cacheKeyGcm(true, a, b, plaintext, iterations);
}

std::string CacheKey::decrypt(const std::string& a, const std::string& b, const std::string& ciphertext,
                              uint32_t iterations) {
  return cacheKeyGcm(false, a, b, ciphertext, iterations);
}

CryptoKeyWrap::CryptoKeyWrap(uint64_t keyId, uint32_t publicKeyCrc, std::unique_ptr<CryptoKey> key)
    : keyId_(keyId), publicKeyCrc_(publicKeyCrc), key_(std::move(key)) {}

CryptoKeyWrap::~CryptoKeyWrap() = default;

void CryptoKeyWrap::checkKeyId(uint64_t keyId) const {
  // A wrap still marked NEW_KEY_ID accepts whatever id arrives; one holding 5 accepts only 5.
  if (keyId_ != NEW_KEY_ID && keyId_ != keyId) {
    TOLV_THROW(DedupException, "key id not match: last key id[%llu], server dispatched keyId[%llu]",
               static_cast<unsigned long long>(keyId_), static_cast<unsigned long long>(keyId));
  }
}

bool CryptoKeyWrap::compare(const CryptoKey* other) const {
  // Two absent keys are equal, an absent and a present one are not; past this line both pointers
  // can be dereferenced.
  if (!key_ || other == nullptr) return !key_ && other == nullptr;
  return !(*key_ != *other);
}

}  // namespace DedupEngine
