// The cryptographic primitives against published vectors and against OpenSSL driven
// directly, plus the refusals and tag/padding failures.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// The i >> 9 term breaks the 256-byte period that i * 31 has by itself: byte 0 is the seed, while
// byte 512 is the seed plus 1. Blocks written in the wrong place therefore do not compare equal by
// accident.
std::string pattern(size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + seed + (i >> 9)) & 0xFF);
  return bytes;
}

// The length is deduced from the array, so a buffer is always filled whole. Values wrap at 256:
// with seed 200, byte 8 is 200 + 56 = 256, stored as 0.
template <size_t N>
void fill(unsigned char (&out)[N], unsigned seed) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(seed + 7 * i);
}

std::string bytes(const unsigned char* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// RSA key pairs as PEM, made by OpenSSL directly.
struct RsaPem {
  std::string privateKey;
  std::string publicKey;
};

// Generates one key and serialises it twice, so the two PEM texts belong together. The private one
// is written without a passphrase, as the null cipher argument asks.
RsaPem makeRsa(unsigned bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
  auto write = [&](bool isPrivate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (isPrivate) {
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio.get(), key.get());
    }
    char* data = nullptr;
    // The pointer leads into memory the BIO still owns. The returned string copies it before the
    // BIO is freed at the end of the lambda.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
  };
  return {write(true), write(false)};
}

// The pair is generated on the first call and then shared, because making an RSA key is slow.
// Callers get a const reference and must not expect a fresh key.
const RsaPem& rsa2048() {
  static const RsaPem pem = makeRsa(2048);
  return pem;
}

// OAEP decryption by OpenSSL itself with an explicit digest, apart from the code under test.
std::string referenceOaepDecrypt(const std::string& cipher, const std::string& privatePem, const EVP_MD* md) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  // OAEP uses a digest in two places, for the label and inside the MGF1 mask. Both are set to md,
  // so a ciphertext made with another digest in either place does not open here.
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md);
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md);
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  // With a null output this call only reports how much room is needed, up to the modulus size of
  // 256 bytes for a 2048-bit key. The second call stores the real length, such as 32, and the
  // string is cut to it.
  EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, cipher.size());
  std::string out(length, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, cipher.size()) <= 0) {
    // A marker instead of an exception makes the caller's comparison fail with readable text; it
    // is 8 bytes long and cannot equal the 32-byte secret used here.
    return "<failed>";
  }
  out.resize(length);
  return out;
}

TEST(CryptoCtr, StepsOfAPassEqualOnePassAndTheReference) {
  unsigned char key[AES256_KEY_SIZE];
  unsigned char iv[AES_CTR_IV_SIZE];
  fill(key, 1);
  fill(iv, 200);
  const std::string plain = pattern(20000, 5);  // 8192 + 8192 + 3616
  // The input is longer than two 8192-byte steps, so a counter restarted or skipped between steps
  // would show as a difference from byte 8192 on.
  const std::unique_ptr<char[]> cipher = aes256CtrEncrypt(plain.data(), plain.size(), key, iv);

  // OpenSSL in one update is the reference.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string reference(plain.size(), '\0');
  int produced = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv);
  // CTR is a stream mode: one update yields as many bytes as it takes, with no padding, so the
  // reference needs no final call.
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(reference.data()), &produced,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EXPECT_EQ(std::string(cipher.get(), plain.size()), reference);

  std::string back(plain.size(), '\0');
  aes256CtrDecrypt(cipher.get(), plain.size(), key, iv, back.data());
  EXPECT_EQ(back, plain);

  // NIST SP 800-38A F.5.5, first block.
  const std::string nistKey = tolvkit::hexToBlob("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string nistIv = tolvkit::hexToBlob("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string nistPlain = tolvkit::hexToBlob("6bc1bee22e409f96e93d7e117393172a");
  unsigned char counter[AES_CTR_IV_SIZE];
  std::memcpy(counter, nistIv.data(), sizeof(counter));
  const auto nist = aes256CtrEncrypt(nistPlain.data(), nistPlain.size(),
                                     reinterpret_cast<const unsigned char*>(nistKey.data()), counter);
  EXPECT_EQ(tolvkit::blobToHex(std::string(nist.get(), 16)), "601ec313775789a5b7a7f504bbf3d228");
}

TEST(CryptoCtr, OneCipherPerKeyEqualsACipherPerChunk) {
  unsigned char key[AES256_KEY_SIZE];
  fill(key, 11);
  // Both objects live through all three chunks. Each run must start from the IV it is given, or a
  // counter left over from the previous chunk would spoil the second one.
  Aes256CtrCipher encryptor(key, true);
  Aes256CtrCipher decryptor(key, false);
  for (unsigned chunk = 0; chunk < 3; ++chunk) {
    unsigned char iv[AES_CTR_IV_SIZE];
    fill(iv, 50 + chunk);
    const std::string plain = pattern(4096, chunk);
    std::string sealed(plain.size(), '\0');
    encryptor.run(plain.data(), plain.size(), iv, sealed.data());
    EXPECT_EQ(sealed, std::string(aes256CtrEncrypt(plain.data(), plain.size(), key, iv).get(), plain.size()));
    // Input and output are the same buffer, which the cipher must allow; the result is compared
    // with the plain text it was sealed from.
    decryptor.run(sealed.data(), sealed.size(), iv, sealed.data());  // in place
    EXPECT_EQ(sealed, plain);
  }
  EXPECT_THROW(Aes256CtrCipher(nullptr, true), ex::InvalidArgument);
}

TEST(CryptoRefusals, EmptyInputsAndKeysAreRefusedByEveryMode) {
  unsigned char key[AES256_KEY_SIZE] = {};
  unsigned char iv16[16] = {};
  unsigned char iv12[12] = {};
  const char data[4] = {1, 2, 3, 4};
  char out[4];
  // Each call breaks one argument and keeps the others valid, so the refusal can only come from
  // that argument. Zero length, null data and a null key are all InvalidArgument, raised as a
  // caller's error rather than a cipher failure.
  EXPECT_THROW(aes256CtrEncrypt(data, 0, key, iv16), ex::InvalidArgument);
  EXPECT_THROW(aes256CtrEncrypt(nullptr, 4, key, iv16), ex::InvalidArgument);
  EXPECT_THROW(aes256CtrEncrypt(data, 4, nullptr, iv16), ex::InvalidArgument);
  EXPECT_THROW(aes256CtrDecrypt(data, 0, key, iv16, out), ex::InvalidArgument);
  EXPECT_THROW(aes256GcmEncrypt(data, 0, key, iv12), ex::InvalidArgument);
  EXPECT_THROW(aes256GcmEncrypt(data, 4, nullptr, iv12), ex::InvalidArgument);
  EXPECT_THROW(aes256CbcEncrypt(data, 0, key, iv16), ex::InvalidArgument);
  EXPECT_THROW(aes256CbcDecrypt(data, 0, key, iv16), ex::InvalidArgument);
  // rfind with position 0 returns 0 only when the text starts with the given prefix. The rest of
  // the message is left open.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] {
              aes256CtrEncrypt(data, 0, key, iv16);
            })).rfind("plaintext[", 0),
            0u);
}

TEST(CryptoGcm, TagFollowsTheCipherAndEveryFlippedBitIsRefused) {
  unsigned char key[AES256_KEY_SIZE];
  unsigned char iv[AES_GCM_IV_SIZE];
  fill(key, 9);
  fill(iv, 90);
  const std::string plain = pattern(100, 3);
  const CipherResult sealed = aes256GcmEncrypt(plain.data(), plain.size(), key, iv);
  ASSERT_EQ(sealed.second, plain.size() + AES_GCM_TAG_SIZE);
  const std::string text(sealed.first.get(), sealed.second);
  const CipherResult opened = aes256GcmDecrypt(text.data(), text.size(), key, iv);
  EXPECT_EQ(std::string(opened.first.get(), opened.second), plain);

  // The positions are the first and last cipher bytes, 0 and 99, and the first and last tag bytes,
  // 100 and 115. Damage to either part has to be refused.
  for (const size_t position : {size_t{0}, plain.size() - 1, plain.size(), text.size() - 1}) {
    std::string damaged = text;
    damaged[position] = static_cast<char>(damaged[position] ^ 0x01);
    const std::string message = raisedMessage<ex::DedupEngine::DedupException>(
        [&] { aes256GcmDecrypt(damaged.data(), damaged.size(), key, iv); });
    // The failure is reported from the final step because GCM compares the tag there, after the
    // data has been processed.
    EXPECT_EQ(messageTail(message).rfind("Error: EVP_DecryptFinal_ex [", 0), 0u) << position << ": " << message;
  }
  // A tag alone (OpenSSL's tag over an empty message) opens to nothing; 15 bytes
  // cannot even hold a tag.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // No update call follows, so the tag covers an empty message. It can be read only after the
  // final call, which writes no cipher bytes in this mode.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv);
  int length = 0;
  unsigned char scratch[16];
  EVP_EncryptFinal_ex(ctx.get(), scratch, &length);
  char tag[AES_GCM_TAG_SIZE];
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
  EXPECT_EQ(aes256GcmDecrypt(tag, sizeof(tag), key, iv).second, 0u);
  tag[0] = static_cast<char>(tag[0] ^ 0x80);
  EXPECT_THROW(aes256GcmDecrypt(tag, sizeof(tag), key, iv), ex::DedupEngine::DedupException);
  // Input shorter than the tag is an InvalidArgument, whereas a tag that does not match is a
  // DedupException. Callers can tell a malformed length from damaged data.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] {
              aes256GcmDecrypt(tag, 15, key, iv);
            })).rfind("cipherTextLen[15]", 0),
            0u);
  // Another key or IV fails the tag as well.
  unsigned char otherIv[AES_GCM_IV_SIZE];
  fill(otherIv, 91);
  EXPECT_THROW(aes256GcmDecrypt(text.data(), text.size(), key, otherIv), ex::DedupEngine::DedupException);
}

TEST(CryptoCbc, PaddingSizesAndRefusedPadding) {
  unsigned char key[AES256_KEY_SIZE];
  unsigned char iv[AES_CBC_IV_SIZE];
  fill(key, 4);
  fill(iv, 40);
  // Padding adds 1 to 16 bytes, so a full block grows by another one: 16 becomes 32, while 15 and
  // 1 both become 16. The last case, 8209 bytes, is 513 blocks and one byte and ends at 514
  // blocks, or 8224.
  for (const auto& [in, out] : {std::pair<size_t, size_t>{16, 32}, {15, 16}, {1, 16}, {8192 + 17, 8192 + 32}}) {
    const std::string plain = pattern(in, 1);
    const CipherResult cipher = aes256CbcEncrypt(plain.data(), plain.size(), key, iv);
    EXPECT_EQ(cipher.second, out) << in;
    const CipherResult back = aes256CbcDecrypt(cipher.first.get(), cipher.second, key, iv);
    EXPECT_EQ(std::string(back.first.get(), back.second), plain) << in;
  }
  // A wrong key leaves garbage padding in (almost) every case; this pair is known to fail.
  const std::string plain = "verification text";
  // CBC carries no tag, so a wrong key is noticed only through the padding, and by chance about
  // one in 256 would pass. Text, keys and IV are fixed here, so the outcome is the same on every
  // run.
  const CipherResult cipher = aes256CbcEncrypt(plain.data(), plain.size(), key, iv);
  unsigned char wrong[AES256_KEY_SIZE];
  fill(wrong, 5);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { aes256CbcDecrypt(cipher.first.get(), cipher.second, wrong, iv); })),
            "EVP_DecryptFinal_ex");
}

TEST(CryptoPbkdf2, PublishedVectorsAndParameterChecks) {
  struct Case {
    std::string password, salt;
    uint32_t iterations, size;
    std::string hex;
  };
  // PBKDF2-HMAC-SHA256 test vectors (RFC 7914 section 11 and the widely used set for SHA-256).
  const std::vector<Case> cases = {
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
  };
  // The 64-byte case needs two SHA-256 output blocks, which also covers the joining of blocks; the
  // 32-byte cases need just one.
  for (const Case& c : cases) {
    EXPECT_EQ(tolvkit::blobToHex(getKeyPbkdf2(c.password, c.salt, c.iterations, c.size)), c.hex) << c.iterations;
  }
  // 100000 iterations, 32 bytes: OpenSSL's own PKCS5_PBKDF2_HMAC is the reference.
  unsigned char reference[32];
  // The lengths 5 and 9 are passed by hand and leave out the terminating zero, to match the
  // std::string arguments of the call under test.
  PKCS5_PBKDF2_HMAC("korvi", 5, reinterpret_cast<const unsigned char*>("account-7"), 9, 100000, EVP_sha256(), 32,
                    reference);
  EXPECT_EQ(getKeyPbkdf2("korvi", "account-7", 100000, 32), bytes(reference, 32));

  // The salt and password brackets hold 1 when that value is empty, not its length; the iteration
  // and key size brackets hold the numbers themselves.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([] { getKeyPbkdf2("p", "", 1, 32); })),
            "Invalid parameters salt[1], password[0], iteration[1], keySize[32]");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([] { getKeyPbkdf2("", "s", 0, 0); })),
            "Invalid parameters salt[0], password[1], iteration[0], keySize[0]");
}

TEST(CryptoSha256, PublishedVectorsAndOpenSslsOneShotOnAChunk) {
  struct Case {
    std::string input, hex;
  };
  // FIPS 180-2 examples.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    unsigned char digest[SHA256_SIZE];
    // Unlike the ciphers, the digest accepts empty input: the first case has length 0 and a
    // defined result.
    sha256(c.input.data(), c.input.size(), digest);
    EXPECT_EQ(tolvkit::blobToHex(bytes(digest, sizeof(digest))), c.hex) << c.input;
  }
  // A 4 KiB chunk, several times over: the fetched algorithm gives what the one-shot call gives.
  std::vector<unsigned char> chunk(4096);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
  unsigned char reference[SHA256_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(chunk.data(), chunk.size(), reference, &size, EVP_sha256(), nullptr), 1);
  // Repeating the call shows that nothing from one digest carries over into the next.
  for (int round = 0; round < 3; ++round) {
    unsigned char digest[SHA256_SIZE];
    sha256(chunk.data(), chunk.size(), digest);
    EXPECT_EQ(bytes(digest, sizeof(digest)), bytes(reference, size)) << round;
  }
}

TEST(CryptoRsa, OaepDigestsAsAsked) {
  const RsaPem& pem = rsa2048();
  const std::string secret = pattern(32, 77);
  const std::string sha1 = RSAEncrypt(secret, pem.publicKey, false);
  const std::string sha256 = RSAEncrypt(secret, pem.publicKey, true);
  // An RSA ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, whatever the length of the
  // secret.
  EXPECT_EQ(sha1.size(), 256u);
  EXPECT_NE(RSAEncrypt(secret, pem.publicKey, false), sha1);  // OAEP is randomised
  // Without the option the library's default digest (SHA-1) is used; with it SHA-256.
  EXPECT_EQ(referenceOaepDecrypt(sha1, pem.privateKey, EVP_sha1()), secret);
  EXPECT_EQ(referenceOaepDecrypt(sha256, pem.privateKey, EVP_sha256()), secret);
  EXPECT_EQ(RSADecrypt(sha1, pem.privateKey, false), secret);
  EXPECT_EQ(RSADecrypt(sha256, pem.privateKey, true), secret);
  // The digest is not recorded in the ciphertext, so both sides must agree on the flag; a mismatch
  // fails in either direction instead of returning wrong bytes.
  EXPECT_THROW(RSADecrypt(sha256, pem.privateKey, false), ex::DedupEngine::CryptoFail);
  EXPECT_THROW(RSADecrypt(sha1, pem.privateKey, true), ex::DedupEngine::CryptoFail);

  // The key kinds are not interchangeable: a private PEM is refused for encryption, and a public
  // one for decryption below. The message prefix shows that decoding the key failed, before any
  // encryption.
  const std::string wrongKind =
      raisedMessage<ex::DedupEngine::CryptoFail>([&] { RSAEncrypt(secret, pem.privateKey, false); });
  EXPECT_EQ(messageTail(wrongKind).rfind("openssl decoding failure[", 0), 0u) << wrongKind;
  EXPECT_THROW(RSADecrypt(sha1, pem.publicKey, false), ex::DedupEngine::CryptoFail);
  EXPECT_THROW(RSAEncrypt(secret, "not a key", false), ex::DedupEngine::CryptoFail);
  std::string damaged = sha1;
  // The key is good and the length unchanged, so this failure comes from decryption itself and
  // carries a different message from the decoding failure above.
  damaged[10] = static_cast<char>(damaged[10] ^ 0x40);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::CryptoFail>([&] {
              RSADecrypt(damaged, pem.privateKey, false);
            })).rfind("openssl decrypt failed[", 0),
            0u);
}

TEST(CryptoEcc, KeyPairsFromPasswordsSealedBoxesAndVerification) {
  unsigned char salt[ECC_SALT_SIZE];
  fill(salt, 3);
  unsigned char publicKey[ECC_KEY_SIZE];
  unsigned char privateKey[ECC_KEY_SIZE];
  // The pair depends on nothing but the password and salt, which is why the second call must give
  // the same public key. verifyPassword relies on this to rebuild the private key.
  genECCKeyPair("correct horse", salt, publicKey, privateKey);
  unsigned char again[ECC_KEY_SIZE];
  unsigned char againPrivate[ECC_KEY_SIZE];
  genECCKeyPair("correct horse", salt, again, againPrivate);
  EXPECT_EQ(bytes(again, 32), bytes(publicKey, 32));
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { genECCKeyPair("", salt, again, againPrivate); })),
            "Empty password");

  const std::string message = pattern(32, 1);
  // The caller sizes the buffers: a sealed message is ECC_SEAL_OVERHEAD bytes longer than its
  // text, and the opened one shorter by the same amount.
  std::vector<unsigned char> sealed(message.size() + ECC_SEAL_OVERHEAD);
  ECCEncrypt(reinterpret_cast<const unsigned char*>(message.data()), message.size(), publicKey, sealed.data());
  std::vector<unsigned char> opened(message.size());
  ECCDecrypt(sealed.data(), sealed.size(), publicKey, privateKey, opened.data());
  EXPECT_EQ(bytes(opened.data(), opened.size()), message);
  // A single changed bit must make opening fail rather than yield altered text.
  sealed[60] ^= 1;
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::CryptoFail>(
                [&] { ECCDecrypt(sealed.data(), sealed.size(), publicKey, privateKey, opened.data()); })),
            "failed to ECCDecrypt");

  EXPECT_NO_THROW(verifyPrivateKey(publicKey, privateKey));
  unsigned char other[ECC_KEY_SIZE];
  fill(other, 8);
  // A try block is used instead of raisedMessage because the error code is checked too. Without
  // ADD_FAILURE, a call that does not throw would pass unnoticed.
  try {
    verifyPrivateKey(publicKey, other);
    ADD_FAILURE() << "a foreign private key passed";
  } catch (const ex::VerifyFail& e) {
    // The codes keep the causes apart: 2 for a private key that does not fit, 1 for a wrong
    // password below.
    EXPECT_EQ(e.getErrorCode(), 2);
    EXPECT_EQ(messageTail(e.what()), "Invalid private key");
  }
  // A missing key is a caller's error, InvalidArgument, and not a failed verification.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { verifyPrivateKey(publicKey, nullptr); })),
            "no private key provided");

  unsigned char found[ECC_KEY_SIZE];
  // Success both confirms the password and hands out the private key derived from it.
  verifyPassword("correct horse", salt, publicKey, found);
  EXPECT_EQ(bytes(found, 32), bytes(privateKey, 32));
  try {
    // found still holds the correct key from the call above, so the zeros expected in the handler
    // show that the failed call overwrote the buffer.
    verifyPassword("wrong horse", salt, publicKey, found);
    ADD_FAILURE() << "a wrong password passed";
  } catch (const ex::VerifyFail& e) {
    EXPECT_EQ(e.getErrorCode(), 1);
    EXPECT_EQ(messageTail(e.what()), "Invalid password");
    // The key the wrong password made is not handed out.
    EXPECT_EQ(bytes(found, 32), std::string(32, '\0'));
  }
}

TEST(CryptoWipe, ClearsTheBytesAndKeepsTheLength) {
  std::string secret = "0123456789abcdef0123456789abcdef";
  wipe(secret);
  EXPECT_EQ(secret, std::string(32, '\0'));
  std::string scoped = "key material";
  try {
    // The guard is destroyed while the exception unwinds, before the handler runs. The string
    // itself is declared outside the try block, so its 12 cleared bytes can still be examined.
    const ScopedWipe wipeScoped(scoped);
    throw std::runtime_error("leaving early");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(scoped, std::string(12, '\0'));
}

}  // namespace
}  // namespace DedupEngine
