/*
 * Wraps OpenSSL and libsodium in calls that run one cryptographic operation and throw when the
 * library reports failure. The one-shot symmetric calls that return a buffer build it in an
 * Output, which is wiped if an exception unwinds and gives up its bytes only on success. CTR runs
 * through Aes256CtrCipher, keyed once and given an IV per run, while RSA runs through ScopedRSA,
 * which parses a PEM key and owns the OpenSSL handles. The password functions derive a key pair
 * from password and salt, so a password is checked by comparing public keys.
 */
#include <tolvdedup-engine/util/crypto.h>

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::CryptoFail;
using ex::DedupEngine::DedupException;

namespace {

// Stream ciphers run in steps of this many bytes.
constexpr size_t STEP = 8192;

// OpenSSL 3 looks an algorithm up in its provider tables on every init that is given a
// built-in cipher constant; fetching each cipher once keeps that off the per-chunk path.
// Fetched ciphers are immutable and may be shared by all threads.
const EVP_CIPHER* fetched(const char* name) {
  // The fetched reference is owned but not freed here: the callers keep it in a static until the
  // process ends.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) TOLV_THROW(DedupException, "failed to fetch cipher[%s]", name);
  return cipher;
}

// The static is initialised once even when threads race. If fetched() throws, it stays unset and
// the next call tries again.
const EVP_CIPHER* aes256Ctr() {
  static const EVP_CIPHER* cipher = fetched("AES-256-CTR");
  return cipher;
}

const EVP_CIPHER* aes256Gcm() {
  static const EVP_CIPHER* cipher = fetched("AES-256-GCM");
  return cipher;
}

const EVP_CIPHER* aes256Cbc() {
  static const EVP_CIPHER* cipher = fetched("AES-256-CBC");
  return cipher;
}

const EVP_MD* sha256Digest() {
  static const EVP_MD* digest = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) TOLV_THROW(DedupException, "failed to fetch digest[SHA256]");
    return md;
  }();
  return digest;
}

// Owns the context of a single call. Allocation failure does not throw here, so users must test
// ctx for null before the first EVP call. Copies are deleted because two owners would free the
// same context.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  // Freeing cleanses the key schedule.
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// A result buffer that is wiped when it is dropped on a failure path.
struct Output {
  std::unique_ptr<char[]> bytes;
  size_t capacity;
  // A size of 0 becomes 1 so that there is always a real buffer to point at, as when
  // aes256GcmDecrypt is given nothing but a tag.
  explicit Output(size_t size) : bytes(new char[size == 0 ? 1 : size]), capacity(size == 0 ? 1 : size) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    // After release() the pointer is null, so bytes that now belong to the caller are left alone.
    if (bytes) OPENSSL_cleanse(bytes.get(), capacity);
  }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.get()); }
  std::unique_ptr<char[]> release() { return std::move(bytes); }
};

const unsigned char* bytesOf(const char* data) { return reinterpret_cast<const unsigned char*>(data); }

// EVP lengths are ints; one-shot calls refuse what does not fit.
void checkOneShotLength(size_t length) {
  // The margin leaves room for the tag or padding block that encryption adds, so the output length
  // fits an int as well.
  if (length > static_cast<size_t>(INT_MAX) - 2 * AES_GCM_TAG_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "data too long[%zu]", length);
  }
}

// Runs both CBC directions with OpenSSL's default padding left on. Encryption pads to the next
// multiple of 16 and adds a full block when the input already is one: 20 bytes become 32, and 32
// become 48. That is why its buffer has 16 extra bytes.
CipherResult cbcRun(bool encrypt, const char* input, size_t length, const unsigned char* key, const unsigned char* iv) {
  Output out(encrypt ? length + 16 : length);
  CipherCtx c;
  if (c.ctx == nullptr) TOLV_THROW(DedupException, "failed to new cipher ctx");
  if (encrypt) {
    if (EVP_EncryptInit_ex(c.ctx, aes256Cbc(), nullptr, key, iv) != 1) {
      TOLV_THROW(DedupException, "EVP_EncryptInit_ex");
    }
  } else if (EVP_DecryptInit_ex(c.ctx, aes256Cbc(), nullptr, key, iv) != 1) {
    TOLV_THROW(DedupException, "EVP_DecryptInit_ex");
  }
  // Input and output positions are tracked apart because an update may produce fewer bytes than it
  // takes. The decryptor holds back the latest block, which might be the padding, so its first
  // step of 8192 bytes yields 8176.
  size_t done = 0;
  size_t written = 0;
  while (done < length) {
    const int step = static_cast<int>(std::min(STEP, length - done));
    int produced = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(c.ctx, out.data() + written, &produced, bytesOf(input) + done, step)
                           : EVP_DecryptUpdate(c.ctx, out.data() + written, &produced, bytesOf(input) + done, step);
    if (ok != 1) {
      if (encrypt) TOLV_THROW(DedupException, "EVP_EncryptUpdate");
      TOLV_THROW(DedupException, "EVP_DecryptUpdate");
    }
    done += static_cast<size_t>(step);
    written += static_cast<size_t>(produced);
  }
  int tail = 0;
  if (encrypt) {
    if (EVP_EncryptFinal_ex(c.ctx, out.data() + written, &tail) != 1) TOLV_THROW(DedupException, "EVP_EncryptFinal_ex");
  } else if (EVP_DecryptFinal_ex(c.ctx, out.data() + written, &tail) != 1) {
    // A wrong key usually shows up here, as bad padding. The message does not read the error
    // queue, so the queue is emptied; otherwise a later getSSLError() on this thread would report
    // this old entry.
    ERR_clear_error();
    TOLV_THROW(DedupException, "EVP_DecryptFinal_ex");
  }
  written += static_cast<size_t>(tail);
  return {out.release(), written};
}

void ensureSodium() {
  // sodium_init() returns 1 when the library is already set up, so only a negative value is a
  // failure and calling this before each operation is fine.
  if (sodium_init() < 0) TOLV_THROW(DedupException, "failed to initialise libsodium");
}

}  // namespace

// Loads the key and leaves the IV unset, so one object can process many buffers without expanding
// the key again. The context holds running state, so an object must not be used by two threads at
// once.
Aes256CtrCipher::Aes256CtrCipher(const unsigned char* key, bool encrypt) : encrypt_(encrypt) {
  if (key == nullptr) TOLV_THROW(ex::InvalidArgument, "key[%p]", static_cast<const void*>(key));
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) TOLV_THROW(DedupException, "failed to new cipher ctx");
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx_, aes256Ctr(), nullptr, key, nullptr)
                         : EVP_DecryptInit_ex(ctx_, aes256Ctr(), nullptr, key, nullptr);
  if (ok != 1) {
    const std::string error = getSSLError();
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // by hand.
    EVP_CIPHER_CTX_free(ctx_);
    if (encrypt) TOLV_THROW(DedupException, "EVP_EncryptInit_ex [%s]", error.c_str());
    TOLV_THROW(DedupException, "EVP_DecryptInit_ex [%s]", error.c_str());
  }
}

// Freeing cleanses the key schedule.
Aes256CtrCipher::~Aes256CtrCipher() { EVP_CIPHER_CTX_free(ctx_); }

// Starts a new keystream at iv; the null cipher and key arguments keep what the constructor
// loaded. The output needs room for length bytes, as CTR adds nothing. Under one key each buffer
// needs its own iv, because the same pair gives the same keystream.
void Aes256CtrCipher::run(const char* input, size_t length, const unsigned char (&iv)[16], char* output) {
  const int init = encrypt_ ? EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv)
                            : EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv);
  if (init != 1) {
    if (encrypt_) TOLV_THROW(DedupException, "EVP_EncryptInit_ex [%s]", getSSLError().c_str());
    TOLV_THROW(DedupException, "EVP_DecryptInit_ex [%s]", getSSLError().c_str());
  }
  auto* out = reinterpret_cast<unsigned char*>(output);
  size_t done = 0;
  while (done < length) {
    // Splitting the input keeps each length within an int, so this path needs no overall limit:
    // 20000 bytes run as 8192, 8192 and 3616.
    const int step = static_cast<int>(std::min(STEP, length - done));
    int produced = 0;
    const int ok = encrypt_ ? EVP_EncryptUpdate(ctx_, out + done, &produced, bytesOf(input) + done, step)
                            : EVP_DecryptUpdate(ctx_, out + done, &produced, bytesOf(input) + done, step);
    if (ok != 1) {
      if (encrypt_) TOLV_THROW(DedupException, "EVP_EncryptUpdate [%s]", getSSLError().c_str());
      TOLV_THROW(DedupException, "EVP_DecryptUpdate [%s]", getSSLError().c_str());
    }
    // The single offset done serves both input and output, which is right only while each step
    // produces exactly as many bytes as it consumes.
    if (produced != step) TOLV_THROW(DedupException, "Invalid output size[%d][%d]", produced, step);
    done += static_cast<size_t>(step);
  }
  int tail = 0;
  const int ok = encrypt_ ? EVP_EncryptFinal_ex(ctx_, out + done, &tail) : EVP_DecryptFinal_ex(ctx_, out + done, &tail);
  if (ok != 1) {
    if (encrypt_) TOLV_THROW(DedupException, "EVP_EncryptFinal_ex [%s]", getSSLError().c_str());
    TOLV_THROW(DedupException, "EVP_DecryptFinal_ex [%s]", getSSLError().c_str());
  }
  if (tail != 0) TOLV_THROW(DedupException, "Invalid output size[%d]", tail);
}

// The result has exactly length bytes and does not contain the IV, so the caller must keep the IV
// for decryption. Empty input is refused.
std::unique_ptr<char[]> aes256CtrEncrypt(const char* plaintext, size_t length, const unsigned char* key,
                                         const unsigned char (&iv)[AES_CTR_IV_SIZE]) {
  if (plaintext == nullptr || length == 0 || key == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "plaintext[%p], leng[%zu], key[%p]", static_cast<const void*>(plaintext), length,
               static_cast<const void*>(key));
  }
  Output out(length);
  Aes256CtrCipher(key, true).run(plaintext, length, iv, out.bytes.get());
  return out.release();
}

void aes256CtrDecrypt(const char* ciphertext, size_t length, const unsigned char* key,
                      const unsigned char (&iv)[AES_CTR_IV_SIZE], char* output) {
  if (ciphertext == nullptr || length == 0 || key == nullptr || output == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "ciphertext[%p], leng[%zu]", static_cast<const void*>(ciphertext), length);
  }
  try {
    // The cipher is built inside the try, so a failure to load the key clears the output too. CTR
    // carries no check value: a wrong key or IV raises no error and just yields different bytes.
    Aes256CtrCipher(key, false).run(ciphertext, length, iv, output);
  } catch (...) {
    // No partial plaintext is left behind.
    OPENSSL_cleanse(output, length);
    throw;
  }
}

// Returns the ciphertext with the tag directly behind it, the layout aes256GcmDecrypt expects. The
// IV is not part of the result and must be kept by the caller. A key and IV pair must not be used
// for two different plaintexts, since GCM's guarantees depend on that.
CipherResult aes256GcmEncrypt(const char* plaintext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_GCM_IV_SIZE]) {
  if (plaintext == nullptr || length == 0 || key == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "plainText[%p], plainLen[%zd], key[%p], iv[%p]",
               static_cast<const void*>(plaintext), static_cast<ssize_t>(length), static_cast<const void*>(key),
               static_cast<const void*>(iv));
  }
  checkOneShotLength(length);
  CipherCtx c;
  if (c.ctx == nullptr) TOLV_THROW(DedupException, "Error:EVP_CIPHER_CTX_new");
  // The setup takes three steps because the IV length has to be set after the cipher is chosen and
  // before the IV itself is loaded.
  if (EVP_EncryptInit_ex(c.ctx, aes256Gcm(), nullptr, nullptr, nullptr) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_EncryptInit_ex [%s]", getSSLError().c_str());
  }
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(AES_GCM_IV_SIZE), nullptr) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_CIPHER_CTX_ctrl [%s]", getSSLError().c_str());
  }
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, iv) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_EncryptInit_ex [%s]", getSSLError().c_str());
  }
  Output out(length + AES_GCM_TAG_SIZE);
  int produced = 0;
  if (EVP_EncryptUpdate(c.ctx, out.data(), &produced, bytesOf(plaintext), static_cast<int>(length)) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_EncryptUpdate [%s]", getSSLError().c_str());
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + produced, &tail) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_EncryptFinal_ex [%s]", getSSLError().c_str());
  }
  const int cipherLen = produced + tail;
  // GCM output is as long as its input; this check keeps the tag, written at cipherLen, inside the
  // buffer.
  if (static_cast<size_t>(cipherLen) > length) {
    TOLV_THROW(DedupException, "Incorrect length after ciphering: cipherTextLen[%d], cipherTextLen[%zd]", cipherLen,
               static_cast<ssize_t>(length));
  }
  // The tag is available only once the final call has finished the computation.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_GCM_TAG_SIZE), out.data() + cipherLen) !=
      1) {
    TOLV_THROW(DedupException, "Error: EVP_CIPHER_CTX_ctrl: get the tag [%s]", getSSLError().c_str());
  }
  return {out.release(), static_cast<size_t>(cipherLen) + AES_GCM_TAG_SIZE};
}

// Splits the input into ciphertext and trailing tag, and returns plaintext only if the tag
// matches. An input that is just a tag passes the length check and gives an empty result, although
// aes256GcmEncrypt does not accept empty plaintext.
CipherResult aes256GcmDecrypt(const char* ciphertext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_GCM_IV_SIZE]) {
  if (length < AES_GCM_TAG_SIZE || ciphertext == nullptr || key == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "cipherTextLen[%zd], key[%p], iv[%p]", static_cast<ssize_t>(length),
               static_cast<const void*>(key), static_cast<const void*>(iv));
  }
  checkOneShotLength(length);
  // With a 16-byte tag, an input of 116 bytes holds 100 bytes of ciphertext.
  const size_t plainLen = length - AES_GCM_TAG_SIZE;
  CipherCtx c;
  if (c.ctx == nullptr) TOLV_THROW(DedupException, "Error:EVP_CIPHER_CTX_new");
  // The cipher's default IV length is the 12 bytes used here.
  if (EVP_DecryptInit_ex(c.ctx, aes256Gcm(), nullptr, key, iv) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_DecryptInit_ex [%s]", getSSLError().c_str());
  }
  Output out(plainLen);
  int produced = 0;
  // These bytes are not yet authenticated. They stay in out, which is wiped if a later step
  // throws, and leave the function only after the final call has accepted the tag.
  if (EVP_DecryptUpdate(c.ctx, out.data(), &produced, bytesOf(ciphertext), static_cast<int>(plainLen)) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_DecryptUpdate [%s]", getSSLError().c_str());
  }
  unsigned char tag[AES_GCM_TAG_SIZE];
  std::memcpy(tag, ciphertext + plainLen, sizeof(tag));
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof(tag)), tag) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_CIPHER_CTX_ctrl [%s]", getSSLError().c_str());
  }
  int tail = 0;
  // Fails if the key, IV, ciphertext or tag does not match.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + produced, &tail) != 1) {
    TOLV_THROW(DedupException, "Error: EVP_DecryptFinal_ex [%s]", getSSLError().c_str());
  }
  const int decryptLen = produced + tail;
  if (static_cast<size_t>(decryptLen) > plainLen) {
    TOLV_THROW(DedupException, "Incorrect length for plain text: decryptLen[%d], plainTextLen[%zd]", decryptLen,
               static_cast<ssize_t>(plainLen));
  }
  return {out.release(), static_cast<size_t>(decryptLen)};
}

// The result is 1 to 16 bytes longer than the plaintext because of the padding, and the IV is not
// included in it.
CipherResult aes256CbcEncrypt(const char* plaintext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_CBC_IV_SIZE]) {
  if (plaintext == nullptr || length == 0 || key == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "plaintext[%p], leng[%d], key[%p], iv[%p]", static_cast<const void*>(plaintext),
               static_cast<int>(length), static_cast<const void*>(key), static_cast<const void*>(iv));
  }
  checkOneShotLength(length);
  return cbcRun(true, plaintext, length, key, iv);
}

CipherResult aes256CbcDecrypt(const char* ciphertext, size_t length, const unsigned char* key,
                              const unsigned char (&iv)[AES_CBC_IV_SIZE]) {
  if (ciphertext == nullptr || length == 0 || key == nullptr) {
    TOLV_THROW(ex::InvalidArgument, "ciphertext[%p], leng[%d], key[%p], iv[%p]", static_cast<const void*>(ciphertext),
               static_cast<int>(length), static_cast<const void*>(key), static_cast<const void*>(iv));
  }
  checkOneShotLength(length);
  // A length that is not a multiple of 16 is not caught by the checks above; it fails in the final
  // step of cbcRun, where a partial block is left over.
  return cbcRun(false, ciphertext, length, key, iv);
}

// The digest buffer must hold SHA256_SIZE bytes, as EVP_Digest is given no capacity to check
// against. Empty input is not refused, since it has a valid hash.
void sha256(const void* data, size_t length, unsigned char* digest) {
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, sha256Digest(), nullptr) != 1 || size != SHA256_SIZE) {
    TOLV_THROW(DedupException, "EVP_Digest [%s]", getSSLError().c_str());
  }
}

// Parses the PEM text into key_ and prepares context_ for encrypt() and decrypt(). The selection
// says which part of the key must be present, so a caller asks for the public or the private key.
ScopedRSA::ScopedRSA(const std::string& pem, int selection) {
  try {
    // This call only records the address of key_; the key is stored there when
    // OSSL_DECODER_from_bio runs.
    decoder_ = OSSL_DECODER_CTX_new_for_pkey(&key_, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
    // A context can exist without any decoder that fits the request, so the count is tested as
    // well.
    if (decoder_ == nullptr || OSSL_DECODER_CTX_get_num_decoders(decoder_) == 0) {
      TOLV_THROW(CryptoFail, "openssl no suitable potential decoders found[%s]", getSSLError().c_str());
    }
    // The BIO reads pem in place without copying it, so the string has to stay alive until
    // decoding is done. That holds here because decoding ends within the constructor.
    bio_ = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio_ == nullptr) TOLV_THROW(CryptoFail, "openssl BIO_new_mem_buf[%s]", getSSLError().c_str());
    if (OSSL_DECODER_from_bio(decoder_, bio_) != 1 || key_ == nullptr) {
      TOLV_THROW(CryptoFail, "openssl decoding failure[%s]", getSSLError().c_str());
    }
    context_ = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    if (context_ == nullptr) TOLV_THROW(CryptoFail, "openssl create encrypt context failed[%s]", getSSLError().c_str());
  } catch (...) {
    // The destructor will not run after a throw here, so the handles obtained so far are freed
    // now; those not yet created must still be null.
    release();
    throw;
  }
}

ScopedRSA::~ScopedRSA() { release(); }

// Serves both the destructor and the constructor's failure path. OpenSSL's free functions accept
// null, and each pointer is reset so that a second call does nothing. Emptying the error queue
// loses no message, because the failure text was read when the exception was built.
void ScopedRSA::release() noexcept {
  EVP_PKEY_CTX_free(context_);
  context_ = nullptr;
  EVP_PKEY_free(key_);
  key_ = nullptr;
  OSSL_DECODER_CTX_free(decoder_);
  decoder_ = nullptr;
  BIO_free(bio_);
  bio_ = nullptr;
  ERR_clear_error();
}

// Sets SHA-256 for both the OAEP hash and its mask generation; without this OpenSSL uses SHA-1 for
// both. The context must already be initialised for encryption or decryption, so it is called
// after that step. Both sides must agree on the choice, or decryption fails.
void ScopedRSA::setSHA256() {
  if (EVP_PKEY_CTX_set_rsa_oaep_md(context_, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context_, EVP_sha256()) <= 0) {
    TOLV_THROW(CryptoFail, "openssl setup failed[%s]", getSSLError().c_str());
  }
}

std::string ScopedRSA::encrypt(const std::string& plaintext, bool useSha256) {
  // Initialising again on each call lets one object handle several messages, with no padding or
  // hash settings carried over.
  if (EVP_PKEY_encrypt_init(context_) <= 0) {
    TOLV_THROW(CryptoFail, "openssl init encrypt context failed[%s]", getSSLError().c_str());
  }
  if (useSha256) setSHA256();
  if (EVP_PKEY_CTX_set_rsa_padding(context_, RSA_PKCS1_OAEP_PADDING) <= 0) {
    TOLV_THROW(CryptoFail, "openssl set padding failed[%s]", getSSLError().c_str());
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  size_t length = 0;
  // With a null output this only asks for the size, which is 256 bytes for a 2048-bit key. OAEP
  // limits the plaintext: such a key takes up to 190 bytes with SHA-256 and 214 with SHA-1, and
  // longer input makes the encryption fail.
  if (EVP_PKEY_encrypt(context_, nullptr, &length, in, plaintext.size()) <= 0) {
    TOLV_THROW(CryptoFail, "openssl encrypt length failed[%s]", getSSLError().c_str());
  }
  std::string out(length, '\0');
  if (EVP_PKEY_encrypt(context_, reinterpret_cast<unsigned char*>(out.data()), &length, in, plaintext.size()) <= 0) {
    TOLV_THROW(CryptoFail, "openssl encrypt failed[%s]", getSSLError().c_str());
  }
  out.resize(length);
  return out;
}

std::string ScopedRSA::decrypt(const std::string& ciphertext, bool useSha256) {
  if (EVP_PKEY_decrypt_init(context_) <= 0) {
    TOLV_THROW(CryptoFail, "openssl init decrypt context failed[%s]", getSSLError().c_str());
  }
  if (useSha256) setSHA256();
  if (EVP_PKEY_CTX_set_rsa_padding(context_, RSA_PKCS1_OAEP_PADDING) <= 0) {
    TOLV_THROW(CryptoFail, "openssl set padding failed[%s]", getSSLError().c_str());
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t length = 0;
  // The size given here is an upper bound; the second call sets length to the real one. With a
  // 2048-bit key and a 32-byte secret, the buffer has 256 bytes, of which 224 are cleansed and cut
  // off below.
  if (EVP_PKEY_decrypt(context_, nullptr, &length, in, ciphertext.size()) <= 0) {
    TOLV_THROW(CryptoFail, "openssl decrypt length failed[%s]", getSSLError().c_str());
  }
  std::string out(length, '\0');
  if (EVP_PKEY_decrypt(context_, reinterpret_cast<unsigned char*>(out.data()), &length, in, ciphertext.size()) <= 0) {
    // A failed decryption may have left something in the buffer, so it is cleared before the
    // throw.
    wipe(out);
    TOLV_THROW(CryptoFail, "openssl decrypt failed[%s]", getSSLError().c_str());
  }
  // Shrinking keeps the buffer, so the bytes past the plaintext are wiped as well.
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

// The PEM text is parsed on every call; for several messages under one key, holding a ScopedRSA
// avoids the repeated work.
std::string RSAEncrypt(const std::string& plaintext, const std::string& publicKeyPem, bool useSha256) {
  ScopedRSA rsa(publicKeyPem, ScopedRSA::PUBLIC_KEY);
  return rsa.encrypt(plaintext, useSha256);
}

std::string RSADecrypt(const std::string& ciphertext, const std::string& privateKeyPem, bool useSha256) {
  ScopedRSA rsa(privateKeyPem, ScopedRSA::PRIVATE_KEY);
  return rsa.decrypt(ciphertext, useSha256);
}

// Derives keySize raw bytes with PBKDF2 over HMAC-SHA256. The same four inputs give the same key,
// so salt, iteration count and size must be kept to derive it again. The result is binary and may
// contain zero bytes, so use its size and do not treat it as a C string.
std::string getKeyPbkdf2(const std::string& password, const std::string& salt, uint32_t iterations, uint32_t keySize) {
  if (salt.empty() || password.empty() || iterations == 0 || keySize == 0) {
    TOLV_THROW(ex::InvalidArgument, "Invalid parameters salt[%d], password[%d], iteration[%d], keySize[%d]",
               salt.empty() ? 1 : 0, password.empty() ? 1 : 0, static_cast<int>(iterations), static_cast<int>(keySize));
  }
  // OpenSSL takes these values as ints, so larger ones are refused before the casts below could
  // change them.
  if (iterations > static_cast<uint32_t>(INT_MAX) || keySize > static_cast<uint32_t>(INT_MAX) ||
      password.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX)) {
    TOLV_THROW(ex::InvalidArgument, "Invalid parameters salt[%d], password[%d], iteration[%d], keySize[%d]", 0, 0,
               static_cast<int>(iterations), static_cast<int>(keySize));
  }
  std::string key(keySize, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(keySize),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    wipe(key);
    TOLV_THROW(DedupException, "failed to generate pbkdf2 key");
  }
  return key;
}

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call reports the next
// entry and not the same one. An empty queue still gives a formatted text, for code 0.
std::string getSSLError() {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

// Hashes password and salt with Argon2i into a seed and expands the seed into a key pair. The
// result is deterministic, which is what lets verifyPassword() recognise a password from the
// public key alone.
void genECCKeyPair(const std::string& password, const unsigned char (&salt)[ECC_SALT_SIZE],
                   unsigned char (&publicKey)[ECC_KEY_SIZE], unsigned char (&privateKey)[ECC_KEY_SIZE]) {
  if (password.empty()) TOLV_THROW(ex::InvalidArgument, "Empty password");
  // libsodium reads and writes fixed lengths through plain pointers, so the array sizes are tied
  // to its constants at compile time.
  static_assert(ECC_SALT_SIZE == crypto_pwhash_SALTBYTES && ECC_KEY_SIZE == crypto_box_SEEDBYTES);
  ensureSodium();
  unsigned char seed[crypto_box_SEEDBYTES];
  // The 4 passes and 0x1000000 bytes (16 MiB) of memory are inputs to the derivation: changing
  // either gives different keys for the same password and salt.
  if (crypto_pwhash(seed, sizeof(seed), password.data(), password.size(), salt, 4, 0x1000000,
                    crypto_pwhash_ALG_ARGON2I13) != 0) {
    TOLV_THROW(DedupException, "failed to hash password");
  }
  const int rc = crypto_box_seed_keypair(publicKey, privateKey, seed);
  // The private key can be rebuilt from the seed, so the seed is cleared before the result is
  // checked and goes on either outcome.
  sodium_memzero(seed, sizeof(seed));
  if (rc != 0) TOLV_THROW(DedupException, "failed to generate keypair");
}

// Seals data with the public key alone; output must hold length + ECC_SEAL_OVERHEAD bytes. Each
// call uses a fresh temporary key pair, so sealing the same data twice gives different bytes.
void ECCEncrypt(const unsigned char* data, size_t length, const unsigned char (&publicKey)[ECC_KEY_SIZE],
                unsigned char* output) {
  static_assert(ECC_SEAL_OVERHEAD == crypto_box_SEALBYTES);
  ensureSodium();
  if (crypto_box_seal(output, data, length, publicKey) != 0) TOLV_THROW(DedupException, "failed to ECCEncryt");
}

// Writes length - ECC_SEAL_OVERHEAD bytes to output. The public key is needed too, because it goes
// into the nonce of the sealed box. Input shorter than the overhead, a wrong key or altered data
// ends in CryptoFail, unlike the DedupException of the sealing side.
void ECCDecrypt(const unsigned char* sealed, size_t length, const unsigned char (&publicKey)[ECC_KEY_SIZE],
                const unsigned char* privateKey, unsigned char* output) {
  ensureSodium();
  if (crypto_box_seal_open(output, sealed, length, publicKey, privateKey) != 0) {
    TOLV_THROW(CryptoFail, "failed to ECCDecrypt");
  }
}

// Recomputes the public key from the private one and compares the two in constant time. The
// private key must point at ECC_KEY_SIZE readable bytes. Code 2 marks a wrong private key, while
// verifyPassword() uses code 1 for a wrong password.
void verifyPrivateKey(const unsigned char (&publicKey)[ECC_KEY_SIZE], const unsigned char* privateKey) {
  if (privateKey == nullptr) TOLV_THROW(ex::InvalidArgument, "no private key provided");
  ensureSodium();
  unsigned char computed[ECC_KEY_SIZE];
  if (crypto_scalarmult_base(computed, privateKey) != 0) TOLV_THROW(DedupException, "failed to calculate public key");
  if (sodium_memcmp(computed, publicKey, ECC_KEY_SIZE) != 0) {
    TOLV_THROW_CODE(ex::VerifyFail, 2, "Invalid private key");
  }
}

// On success privateKey holds the derived key, so a caller can go on to decrypt without deriving
// it again. An empty password ends in InvalidArgument from genECCKeyPair(), not in VerifyFail.
void verifyPassword(const std::string& password, const unsigned char (&salt)[ECC_SALT_SIZE],
                    const unsigned char (&publicKey)[ECC_KEY_SIZE], unsigned char (&privateKey)[ECC_KEY_SIZE]) {
  unsigned char derived[ECC_KEY_SIZE];
  genECCKeyPair(password, salt, derived, privateKey);
  if (sodium_memcmp(derived, publicKey, ECC_KEY_SIZE) != 0) {
    // The key derived from a wrong password is cleared, so the caller gets no usable value along
    // with the exception.
    sodium_memzero(privateKey, ECC_KEY_SIZE);
    TOLV_THROW_CODE(ex::VerifyFail, 1, "Invalid password");
  }
}

// Overwrites the characters but keeps the length, so the string then holds zero bytes.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. Copies of the string made earlier are not reached.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace DedupEngine
