#include <korvi-crypto-utils/crypto_utils.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>

namespace {

using KorviTolvern::Crypto::CanonicalText;
using KorviTolvern::Crypto::GenerateRSAKey;
using KorviTolvern::Crypto::Message;
using KorviTolvern::Crypto::SignMessage;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr readPublic(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Independent check with OpenSSL: RSA PKCS #1 v1.5 over SHA-256 of `text`.
bool verifies(const std::string& publicPem, const std::string& text, const std::string& signatureB64) {
  PkeyPtr key = readPublic(publicPem);
  if (!key) return false;
  const std::string signature = tolvkit::fromBase64(signatureB64, tolvkit::Standard);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// One key pair for the whole program: RSA generation is the slow part.
const std::pair<std::string, std::string>& keys() {
  static const auto pair = GenerateRSAKey();
  return pair;
}

Message sample() {
  return Message{"POST",
                 "backup.example:443",
                 "/scope/umbrixa/backup/v1/x?a=x%2Fy&b=2%203",
                 {{"X-Foo", "  bar\t"}, {"Umbrixa-Retry-Count", "2"}, {"A-Header", "v"}}};
}

TEST(CryptoUtilsKeys, GeneratesDistinct2048BitRsaPairsInPem) {
  const auto& [privateKey, publicKey] = keys();
  EXPECT_EQ(privateKey.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(publicKey.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  PkeyPtr key = readPublic(publicKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_NE(GenerateRSAKey().first, privateKey);
  EXPECT_THROW(GenerateRSAKey(1024), tolvkit::exception::InvalidArgument);
}

TEST(CryptoUtilsSign, CanonicalTextHasMethodUrlAndSortedLowerCaseTrimmedHeaders) {
  EXPECT_EQ(CanonicalText(sample()),
            "POST\n"
            "backup.example:443/scope/umbrixa/backup/v1/x?a=x%2Fy&b=2%203\n"
            "a-header:v\n"
            "umbrixa-retry-count:2\n"
            "x-foo:bar\n");
  EXPECT_EQ(CanonicalText(Message{"GET", "h", "/", {}}), "GET\nh/\n");
}

TEST(CryptoUtilsSign, SignatureVerifiesOverTheCanonicalTextOnly) {
  const auto& [privateKey, publicKey] = keys();
  const auto [names, signature] = SignMessage(privateKey, sample());
  EXPECT_EQ(names, "a-header;umbrixa-retry-count;x-foo");
  EXPECT_EQ(tolvkit::fromBase64(signature, tolvkit::Standard).size(), 256u);
  EXPECT_TRUE(verifies(publicKey, CanonicalText(sample()), signature));

  // Any change of what is signed breaks it; PKCS #1 v1.5 is deterministic.
  Message changed = sample();
  changed.path += "&c=1";
  EXPECT_FALSE(verifies(publicKey, CanonicalText(changed), signature));
  changed = sample();
  changed.headers["X-Foo"] = "baz";
  EXPECT_FALSE(verifies(publicKey, CanonicalText(changed), signature));
  EXPECT_EQ(SignMessage(privateKey, sample()).second, signature);
  EXPECT_FALSE(verifies(GenerateRSAKey().second, CanonicalText(sample()), signature));
}

TEST(CryptoUtilsSign, NoHeadersGiveAnEmptyList) {
  const auto& [privateKey, publicKey] = keys();
  const Message message{"GET", "h:1", "/p", {}};
  const auto [names, signature] = SignMessage(privateKey, message);
  EXPECT_EQ(names, "");
  EXPECT_TRUE(verifies(publicKey, "GET\nh:1/p\n", signature));
}

TEST(CryptoUtilsSign, RefusesUnusableKeysAndAmbiguousMessages) {
  using tolvkit::exception::InvalidArgument;
  const std::string& privateKey = keys().first;
  EXPECT_THROW(SignMessage("", sample()), InvalidArgument);
  EXPECT_THROW(SignMessage("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", sample()),
               InvalidArgument);
  EXPECT_THROW(SignMessage(keys().second, sample()), InvalidArgument);  // a public key

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // Read the length first: the order in which a call's arguments are evaluated is unspecified.
  const long length = BIO_get_mem_data(bio, &data);
  const std::string ecPem(data, static_cast<size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  EXPECT_THROW(SignMessage(ecPem, sample()), InvalidArgument);

  struct Case {
    const char* what;
    Message message;
  };
  const Case cases[] = {
      {"names equal but for case", {"GET", "h", "/", {{"X-A", "1"}, {"x-a", "2"}}}},
      {"line break in a value", {"GET", "h", "/", {{"X-A", "1\r\nX-B: 2"}}}},
      {"colon in a name", {"GET", "h", "/", {{"X:A", "1"}}}},
      {"blank in a name", {"GET", "h", "/", {{"X A", "1"}}}},
      {"empty name", {"GET", "h", "/", {{"", "1"}}}},
      {"line break in the path", {"GET", "h", "/a\nb", {}}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(SignMessage(privateKey, c.message), InvalidArgument) << c.what;
  }
}

}  // namespace
