// The key service client against the stand-in's key service on real keys: password
// proof, master keys, the repository's top-level key end to end, and registration.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <tuple>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/korvi_key_service.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/key_standin.h>

namespace DedupEngine::API::KorviKeyService {
namespace {

namespace ex = tolvkit::exception;
using DedupEngine::testing::KeyStandin;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr char kPassword[] = "correct horse battery";
constexpr int kIterations = 1000;

std::string b64(const std::string& bytes) { return tolvkit::toBase64(bytes, tolvkit::Base64Mode::Standard); }

std::string unb64(const std::string& text) { return tolvkit::fromBase64(text, tolvkit::Base64Mode::Standard); }

bool alphanumeric(const std::string& text) {
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

template <size_t N>
void copyTo(const std::string& bytes, unsigned char (&out)[N]) {
  ASSERT_EQ(bytes.size(), N);
  std::memcpy(out, bytes.data(), N);
}

// Opens "<Base64 IV>@<Base64 CBC cipher>".
std::string openCbc(const std::string& envelope, const std::string& key) {
  const auto [ivText, cipher] = tolvkit::fmt::splitpair(envelope, "@");
  unsigned char iv[16];
  copyTo(unb64(ivText), iv);
  const std::string bytes = unb64(cipher);
  const CipherResult plain =
      aes256CbcDecrypt(bytes.data(), bytes.size(), reinterpret_cast<const unsigned char*>(key.data()), iv);
  return std::string(plain.first.get(), plain.second);
}

// Opens "<Base64 nonce>@<Base64 GCM cipher and tag>".
std::string openGcm(const std::string& envelope, const std::string& key) {
  const auto [nonceText, cipher] = tolvkit::fmt::splitpair(envelope, "@");
  unsigned char nonce[12];
  copyTo(unb64(nonceText), nonce);
  const std::string bytes = unb64(cipher);
  const CipherResult plain =
      aes256GcmDecrypt(bytes.data(), bytes.size(), reinterpret_cast<const unsigned char*>(key.data()), nonce);
  return std::string(plain.first.get(), plain.second);
}

class KeyServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new KeyStandin(kPassword, kIterations); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    cloud().clearScript();
    cloud().clearLog();
    standin_->clock().clearSleeps();
  }

  static tolvkit::testing::CloudStandin& cloud() { return standin_->cloud(); }
  static tolvkit::AuthInfo account() { return KeyStandin::account(); }

  // A rule answering every verify call with the exception JSON of Unauthorized.
  static Json::Value unauthorizedVerify(const std::string& message) {
    Json::Value rule;
    rule["method"] = "POST";
    rule["path"] = "/api/v1/accounts/verify";
    rule["status"] = 401;
    rule["exception"]["name"] = "tolvkit::exception::Unauthorized";
    rule["exception"]["error_msg"] = message;
    rule["times"] = -1;
    return rule;
  }

  static KeyStandin* standin_;
};

KeyStandin* KeyServiceTest::standin_ = nullptr;

TEST_F(KeyServiceTest, AesEncryptedKeysCarryTheirIv) {
  for (const size_t size : {size_t{31}, size_t{33}}) {
    EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { aesEncryptKey("text", std::string(size, 'k')); })),
              "invalid AES key. invalid size[" + std::to_string(size) + "], correct size[32]");
  }
  const std::string key(32, 'k');
  const std::string sealed = aesEncryptKey("private key text", key);
  ASSERT_EQ(std::count(sealed.begin(), sealed.end(), '@'), 1);
  const std::string iv = unb64(sealed.substr(0, sealed.find('@')));
  EXPECT_EQ(iv.size(), 16u);
  EXPECT_TRUE(alphanumeric(iv)) << iv;
  EXPECT_EQ(openCbc(sealed, key), "private key text");
  EXPECT_NE(aesEncryptKey("private key text", key), sealed);
}

TEST_F(KeyServiceTest, ThePasswordOpensTheChallengeAndTheServiceAcceptsIt) {
  const auto [verified, passwordKey] = verifyPassword(account(), kPassword);
  ASSERT_EQ(verified.sharedKeys.size(), 1u);
  const tolvkit::PreVerifyInfo challenge = tolvkit::KorviServiceAgent::preVerify(account());
  EXPECT_EQ(passwordKey, getKeyPbkdf2(kPassword, challenge.salt, kIterations, 32));
  EXPECT_EQ(challenge.keyIteration, static_cast<uint32_t>(kIterations));

  // A wrong password: the challenge does not open, or (rarely, when the padding happens
  // to check out) the service refuses the garbage it yields.
  const std::string wrong = raisedMessage<ex::InvalidDecryptPassword>([&] { verifyPassword(account(), "wrong"); });
  EXPECT_TRUE(messageTail(wrong) == "can not decrypt verification text" ||
              messageTail(wrong) == "wrong decryption password")
      << wrong;
}

TEST_F(KeyServiceTest, TheServicesRefusalBecomesAWrongPassword) {
  cloud().script(unauthorizedVerify("Unauthorized error"));
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidDecryptPassword>([&] { verifyPassword(account(), kPassword); })),
            "wrong decryption password");
  cloud().clearScript();
  cloud().script(unauthorizedVerify("session expired"));
  const std::string other = raisedMessage<ex::Unauthorized>([&] { verifyPassword(account(), kPassword); });
  EXPECT_NE(other.find("session expired"), std::string::npos) << other;
  // The stand-in's own check: a text other than its verification text.
  cloud().clearScript();
  const std::string refused =
      raisedMessage<ex::Unauthorized>([&] { tolvkit::KorviServiceAgent::verify(account(), "not the text"); });
  EXPECT_EQ(refused.rfind("Unauthorized error; ", 0), 0u) << refused;
}

TEST_F(KeyServiceTest, MasterKeysComeDecryptedAsPem) {
  const std::vector<MasterKeyInfo> keys = getAllMasterKey(account(), kPassword);
  ASSERT_EQ(keys.size(), 1u);
  const MasterKeyInfo& master = keys.front();
  const std::vector<tolvkit::PrivateKeyInfo> listed = tolvkit::KorviServiceAgent::getEncryptPrivateKey(account());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(master.keyId, listed.front().masterKeyId);
  EXPECT_EQ(master.createdAt, 1700000000u);
  const std::vector<std::string> lines = tolvkit::fmt::split(master.privateKey, "\n", false);
  ASSERT_EQ(lines.size(), 4u);  // begin, Base64 on one line, end, and the empty rest
  EXPECT_EQ(lines[0], "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(lines[2], "-----END PRIVATE KEY-----");
  EXPECT_TRUE(lines[3].empty());
  EXPECT_EQ(master.publicKey.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  // The two halves belong together.
  EXPECT_EQ(RSADecrypt(RSAEncrypt("probe", master.publicKey, true), master.privateKey, true), "probe");

  const auto [publicKey, keyId] = getLatestMasterPublicKey(account(), kPassword);
  EXPECT_EQ(publicKey, master.publicKey);
  EXPECT_EQ(keyId, master.keyId);
}

TEST_F(KeyServiceTest, TopLevelKeyEndToEnd) {
  const tolvkit::PrivateKeyInfo listed = tolvkit::KorviServiceAgent::getEncryptPrivateKey(account()).front();
  const std::unique_ptr<DecryptKey> topLevel = decryptTopLevelKey(account(), kPassword, listed.masterKeyId, listed.key);
  const std::string pem(reinterpret_cast<const char*>(topLevel->key()), topLevel->keySize());
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  // It unwraps what is wrapped for the account's public key, as data keys are.
  const std::string accountPublicKey = tolvkit::KorviServiceAgent::getPublicKey(account()).second;
  const std::string dataKey = createDataKey();
  const std::string wrapped = RSAEncrypt(dataKey, accountPublicKey, false);
  EXPECT_EQ(wrapped.size(), 512u);
  EXPECT_EQ(RSADecrypt(wrapped, pem, false), dataKey);

  EXPECT_THROW(decryptTopLevelKey(account(), "wrong", listed.masterKeyId, listed.key), ex::InvalidDecryptPassword);
  EXPECT_EQ(
      messageTail(raisedMessage<ex::Exception>([&] { decryptTopLevelKey(account(), kPassword, "nope", listed.key); })),
      "not found shared key by key id [nope]");
}

TEST_F(KeyServiceTest, TopLevelKeyTextIsCheckedBeforeTheService) {
  const std::string nonce = b64(std::string(12, 'n'));
  struct Case {
    std::string password, keyId, encrypted, error;
  };
  const std::vector<Case> cases = {
      {kPassword, "mk", "", "invalid encrypted private key. key size[0], master key size[2]"},
      {kPassword, "", "a@b@c", "invalid encrypted private key. key size[5], master key size[0]"},
      {"", "mk", "a@b@c", "invalid encrypted private key. key size[5], master key size[2]"},
      {kPassword, "mk", nonce + "@" + b64("w"), "unknown format of encrypted key [" + nonce + "@" + b64("w") + "]"},
      {kPassword, "mk", "a@b@c@d", "unknown format of encrypted key [a@b@c@d]"},
      {kPassword, "mk", b64(std::string(16, 'n')) + "@@" + b64("c"), "invalid size of nonce [16]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageTail(raisedMessage<ex::Exception>(
                  [&] { decryptTopLevelKey(account(), c.password, c.keyId, c.encrypted); })),
              c.error);
  }
  EXPECT_EQ(cloud().log().size(), 0u);
  // An empty middle piece still makes three pieces; it fails only in the unwrapping.
  const std::string keyId = tolvkit::KorviServiceAgent::getEncryptPrivateKey(account()).front().masterKeyId;
  EXPECT_THROW(decryptTopLevelKey(account(), kPassword, keyId, nonce + "@@" + b64("c")),
               tolvkit::exception::DedupEngine::CryptoFail);
}

TEST_F(KeyServiceTest, RegistrationSendsEveryKeyInItsForm) {
  // Named strings, not a structured binding: the lambda below captures them.
  std::string privatePem;
  std::string publicPem;
  std::tie(privatePem, publicPem) = KorviTolvern::Crypto::GenerateRSAKey();
  const std::string email = tolvkit::KorviServiceAgent::getAccountEmail(account());
  const auto register_ = [&] {
    cloud().clearLog();
    const auto result = registerEncryptKey(account(), kPassword, publicPem, privatePem);
    const std::vector<Json::Value> sent = cloud().requests("/api/v1/accounts/register");
    EXPECT_EQ(sent.size(), 1u);
    return std::make_pair(result, tolvkit::fmt::to_json(sent.front()["body"].asString()));
  };
  const auto [result, body] = register_();
  EXPECT_EQ(result.first, "reg-1");
  const std::string passwordKey = getKeyPbkdf2(kPassword, email, 100000, 32);
  EXPECT_EQ(result.second, getKeyPbkdf2(DEFAULT_SHARED_KEY_SEED, email, 100000, 32));
  EXPECT_EQ(body["account_public_key"].asString(), b64(publicPem));
  EXPECT_EQ(body["recovery_public_key"].asString(), b64(publicPem));
  EXPECT_EQ(openCbc(body["account_private_key"].asString(), passwordKey), privatePem);
  EXPECT_EQ(openGcm(body["account_cipher_text"].asString(), passwordKey).rfind("avt-", 0), 0u);
  const std::string nonce = unb64(body["account_cipher_text"].asString().substr(0, 16));
  EXPECT_EQ(nonce.size(), 12u);
  EXPECT_TRUE(alphanumeric(nonce)) << nonce;
  EXPECT_EQ(RSADecrypt(unb64(body["shared_key"].asString()), privatePem, true), result.second);
  const std::string recoveryKey = RSADecrypt(unb64(body["recovery_key"].asString()), privatePem, true);
  EXPECT_EQ(recoveryKey.size(), 32u);
  EXPECT_EQ(openCbc(body["recovery_private_key"].asString(), recoveryKey), privatePem);
  EXPECT_EQ(openGcm(body["recovery_cipher_text"].asString(), recoveryKey).rfind("rvt-", 0), 0u);

  // The seed of the shared key is a setting; the default holds without it.
  std::ofstream(standin_->workspace().file("config.txt")) << SHARED_KEY_SEED_KEY << "=site-seed\n";
  const auto [configured, ignored] = register_();
  EXPECT_EQ(configured.second, getKeyPbkdf2("site-seed", email, 100000, 32));
  std::ofstream(standin_->workspace().file("config.txt")) << SHARED_KEY_SEED_KEY << "=\n";
  EXPECT_EQ(register_().first.second, result.second);
}

}  // namespace
}  // namespace DedupEngine::API::KorviKeyService
