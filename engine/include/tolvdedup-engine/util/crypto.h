// The engine's cryptographic primitives: AES-256 in CTR, GCM and CBC mode, RSA-OAEP on
// PEM keys, PBKDF2-HMAC-SHA256 (OpenSSL), and the X25519 sealed boxes of the
// password-protected key pair (libsodium).
//
// Keys, IVs and salts come in as arguments and are never kept. Every call builds and
// frees its own contexts, so the functions may run on any number of threads at once.
// Failures raise: bad arguments InvalidArgument, cipher failures
// tolvkit::exception::DedupEngine::DedupException, RSA failures CryptoFail (with
// OpenSSL's error text); no partial output is ever returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

struct ossl_decoder_ctx_st;
struct bio_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct evp_cipher_ctx_st;

namespace DedupEngine {

inline constexpr size_t AES256_KEY_SIZE = 32;
inline constexpr size_t AES_CTR_IV_SIZE = 16;
inline constexpr size_t AES_CBC_IV_SIZE = 16;
inline constexpr size_t AES_GCM_IV_SIZE = 12;
inline constexpr size_t AES_GCM_TAG_SIZE = 16;
inline constexpr size_t ECC_KEY_SIZE = 32;
inline constexpr size_t ECC_SALT_SIZE = 16;
// Bytes a sealed box adds to its message (crypto_box_SEALBYTES).
inline constexpr size_t ECC_SEAL_OVERHEAD = 48;

// An owned result buffer and the number of bytes in it.
using CipherResult = std::pair<std::unique_ptr<char[]>, size_t>;

// AES-256-CTR under one key for many chunks: the context is keyed once and each call
// only sets the chunk's counter block. For callers that encrypt or decrypt a run of
// chunks under one stream key; the key schedule lives in the object (one thread at a
// time) and is wiped when it goes. Failures as for aes256CtrEncrypt / aes256CtrDecrypt.
class Aes256CtrCipher {
 public:
  // InvalidArgument for a null key.
  Aes256CtrCipher(const unsigned char* key, bool encrypt);
  ~Aes256CtrCipher();
  Aes256CtrCipher(const Aes256CtrCipher&) = delete;
  Aes256CtrCipher& operator=(const Aes256CtrCipher&) = delete;

  // `length` bytes of `input` into `output` (which may be `input`), counter block `iv`.
  void run(const char* input, size_t length, const unsigned char (&iv)[16], char* output);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  bool encrypt_;
};

// AES-256-CTR; the output has exactly `length` bytes. A null data or key pointer or a
// length of 0 raises InvalidArgument.
std::unique_ptr<char[]> aes256CtrEncrypt(const char* plaintext, size_t length, const unsigned char* key,
                                         const unsigned char (&iv)[AES_CTR_IV_SIZE]);
// Decrypts into `output`, which holds at least `length` bytes.
void aes256CtrDecrypt(const char* ciphertext, size_t length, const unsigned char* key,
                      const unsigned char (&iv)[AES_CTR_IV_SIZE], char* output);

// AES-256-GCM without additional data: ciphertext followed by the 16-byte tag.
CipherResult aes256GcmEncrypt(const char* plaintext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_GCM_IV_SIZE]);
// `ciphertext` ends with the tag (length >= 16); a tag that does not verify raises
// DedupException "Error: EVP_DecryptFinal_ex [...]".
CipherResult aes256GcmDecrypt(const char* ciphertext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_GCM_IV_SIZE]);

// AES-256-CBC with PKCS#7 padding (a whole block of padding for aligned input).
CipherResult aes256CbcEncrypt(const char* plaintext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_CBC_IV_SIZE]);
// A padding that does not check out raises DedupException "EVP_DecryptFinal_ex".
CipherResult aes256CbcDecrypt(const char* ciphertext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_CBC_IV_SIZE]);

inline constexpr size_t SHA256_SIZE = 32;

// SHA-256 of `length` bytes into `digest` (SHA256_SIZE bytes); the bytes of OpenSSL's SHA256(). The algorithm is
// fetched once per process rather than per call, which is most of the cost of a 4 KiB chunk's
// one-shot digest. DedupException when OpenSSL fails.
void sha256(const void* data, size_t length, unsigned char* digest);

// One RSA key decoded from PEM text, ready for OAEP. Without setSHA256 OAEP uses
// OpenSSL's default digest (SHA-1) for both the label hash and MGF1.
class ScopedRSA {
 public:
  static constexpr int PRIVATE_KEY = 1;  // OSSL_KEYMGMT_SELECT_PRIVATE_KEY
  static constexpr int PUBLIC_KEY = 2;   // OSSL_KEYMGMT_SELECT_PUBLIC_KEY

  // CryptoFail when the text is not an RSA key of the selected kind.
  ScopedRSA(const std::string& pem, int selection);
  ~ScopedRSA();
  ScopedRSA(const ScopedRSA&) = delete;
  ScopedRSA& operator=(const ScopedRSA&) = delete;

  std::string encrypt(const std::string& plaintext, bool useSha256);
  std::string decrypt(const std::string& ciphertext, bool useSha256);
  // OAEP and MGF1 digests SHA-256 (call after the operation was initialised).
  void setSHA256();

 private:
  // Frees the key context, the key, the decoder and the BIO, each when present.
  void release() noexcept;

  ossl_decoder_ctx_st* decoder_ = nullptr;
  bio_st* bio_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  evp_pkey_ctx_st* context_ = nullptr;
};

// RSA-OAEP with a PEM public key / private key.
std::string RSAEncrypt(const std::string& plaintext, const std::string& publicKeyPem, bool useSha256);
std::string RSADecrypt(const std::string& ciphertext, const std::string& privateKeyPem, bool useSha256);

// PBKDF2-HMAC-SHA256 giving `keySize` bytes. An empty password or salt, zero
// iterations or a zero size raise InvalidArgument "Invalid parameters salt[..],
// password[..], iteration[..], keySize[..]" (1 marks an empty salt or password).
std::string getKeyPbkdf2(const std::string& password, const std::string& salt, uint32_t iterations, uint32_t keySize);

// OpenSSL's oldest queued error as text (and removes it from the queue).
std::string getSSLError();

// X25519 key pair from Argon2i(password, salt); InvalidArgument "Empty password".
void genECCKeyPair(const std::string& password, const unsigned char (&salt)[ECC_SALT_SIZE],
                   unsigned char (&publicKey)[ECC_KEY_SIZE], unsigned char (&privateKey)[ECC_KEY_SIZE]);
// Seals `length` bytes to the public key; `output` holds length + ECC_SEAL_OVERHEAD bytes.
void ECCEncrypt(const unsigned char* data, size_t length, const unsigned char (&publicKey)[ECC_KEY_SIZE],
                unsigned char* output);
// Opens a sealed box of `length` bytes; `output` holds length - ECC_SEAL_OVERHEAD bytes.
// CryptoFail "failed to ECCDecrypt" when it does not open.
void ECCDecrypt(const unsigned char* sealed, size_t length, const unsigned char (&publicKey)[ECC_KEY_SIZE],
                const unsigned char* privateKey, unsigned char* output);
// Returns when the private key yields the public key; VerifyFail code 2 "Invalid
// private key" otherwise, InvalidArgument "no private key provided" for null.
void verifyPrivateKey(const unsigned char (&publicKey)[ECC_KEY_SIZE], const unsigned char* privateKey);
// Derives the key pair of the password; returns with `privateKey` filled when its public
// half is `publicKey`, else wipes `privateKey` and raises VerifyFail code 1 "Invalid password".
void verifyPassword(const std::string& password, const unsigned char (&salt)[ECC_SALT_SIZE],
                    const unsigned char (&publicKey)[ECC_KEY_SIZE], unsigned char (&privateKey)[ECC_KEY_SIZE]);

// Overwrites the bytes of a string that held key material (the length stays).
void wipe(std::string& secret);

// Wipes a string holding key material when the scope ends, on every path.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& secret) : secret_(secret) {}
  ~ScopedWipe() { wipe(secret_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& secret_;
};

}  // namespace DedupEngine
