// Key calls: the encryption-key service on its own base URL and the key endpoints of the
// backup and restore service.
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/testing/raised_message.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::bodyJson;
using agent_test::memberTypes;
using agent_test::queryPairs;
using agent_test::rawReply;
using agent_test::reply;
using agent_test::tail;
using testing::CloudStandin;
using testing::raisedMessage;
using testing::ScopedEnv;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Types = std::map<std::string, std::string>;

std::string b64(const std::string& bytes) { return toBase64(bytes, Base64Mode::Standard); }

std::string envelope(size_t ivSize, const std::string& cipher) {
  return b64(std::string(ivSize, '\x07')) + "@" + b64(cipher);
}

const char kPreVerify[] = "/api/v2/accounts/pre-verify";
const char kVerify[] = "/api/v1/accounts/verify";

class KeyCallsTest : public AgentTest {
 protected:
  static void SetUpTestSuite() {
    AgentTest::SetUpTestSuite();
    startOtherService();
  }

  static CloudStandin& keys() { return otherService(); }

  // A verify reply with one key-set element, `member` replaced by `value` (null: removed).
  VerifyResult verifyWith(const std::string& member, const Json::Value& value) {
    Json::Value key;
    key["aes_key_id"] = "aes-1";
    key["account_aes_key"] = envelope(12, "aes");
    key["rsa_key_id"] = "rsa-1";
    key["account_private_key"] = envelope(12, "priv");
    key["public_key"] = b64("pub");
    key["created_at"] = 7;
    if (value.isNull()) {
      key.removeMember(member);
    } else {
      key[member] = value;
    }
    Json::Value body;
    body["key_set_list"].append(key);
    keys().script(reply("POST", kVerify, 200, body));
    return KorviServiceAgent::verify(account(), "plain");
  }

  ScopedEnv keyUrl_{"KORVI_KEY_SERVICE_URL", keys().baseUrl()};
};

TEST_F(KeyCallsTest, KeyServiceCallsOnTheirOwnBaseUrl) {
  const AuthInfo auth = account(8);
  const PreVerifyInfo pre = KorviServiceAgent::preVerify(auth);
  EXPECT_EQ(pre.iv.size(), 16u);
  EXPECT_EQ(pre.cipherText, "verification-text-cipher");
  EXPECT_EQ(pre.salt, "c2FsdA==");
  EXPECT_EQ(pre.keyIteration, 100000u);
  EXPECT_EQ(KorviServiceAgent::getAccountEmail(auth), "user@korvi.example");
  const auto [accountText, recoveryText] = KorviServiceAgent::preRegisterKey(auth);
  EXPECT_EQ(accountText.rfind("avt-", 0), 0u);
  EXPECT_EQ(recoveryText.rfind("rvt-", 0), 0u);
  const RegisterParams params{"PUB", "apk", "rpk", "act", "rct", "shared", "recovery"};
  EXPECT_EQ(KorviServiceAgent::registerKey(auth, params), "reg-1");
  const VerifyResult verified = KorviServiceAgent::verify(auth, "plain text");
  ASSERT_EQ(verified.sharedKeys.size(), 1u);
  EXPECT_EQ(verified.sharedKeys[0].aesNonce.size(), 12u);
  EXPECT_EQ(verified.sharedKeys[0].privateKey, "private-key-cipher");
  EXPECT_EQ(verified.sharedKeys[0].publicKey, "public-key-der");
  EXPECT_EQ(verified.sharedKeys[0].createdAt, 1700000000u);
  EXPECT_TRUE(verified.reserved1.empty() && verified.reserved2.empty() && verified.reserved3.empty());

  EXPECT_EQ(cloud().log().size(), 0u);  // nothing went to the backup service
  const Json::Value log = keys().log();
  const std::vector<std::pair<std::string, std::string>> expected = {{"GET", kPreVerify},
                                                                     {"GET", "/api/v1/accounts"},
                                                                     {"GET", "/api/v1/accounts/pre-register"},
                                                                     {"POST", "/api/v1/accounts/register"},
                                                                     {"POST", kVerify}};
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json::Value& record = log[static_cast<Json::ArrayIndex>(i)];
    EXPECT_EQ(record["method"].asString(), expected[i].first);
    EXPECT_EQ(record["path"].asString(), expected[i].second);
    EXPECT_EQ(record["signature"].asString(), "valid");
    EXPECT_EQ(CloudStandin::header(record, "x-korvi-authorization"), "sso-secret-42");
    EXPECT_FALSE(CloudStandin::hasHeader(record, "account"));
    EXPECT_FALSE(CloudStandin::header(record, "Umbrixa-Transaction-Id").empty());
  }
  const Json::Value registration = bodyJson(log[3]);
  EXPECT_EQ(memberTypes(registration), (Types{{"account_cipher_text", "string"},
                                              {"account_private_key", "string"},
                                              {"account_public_key", "string"},
                                              {"recovery_cipher_text", "string"},
                                              {"recovery_key", "string"},
                                              {"recovery_private_key", "string"},
                                              {"recovery_public_key", "string"},
                                              {"shared_key", "string"}}));
  EXPECT_EQ(registration["account_public_key"], "PUB");
  EXPECT_EQ(registration["recovery_public_key"], "PUB");
  EXPECT_EQ(registration["recovery_key"], "recovery");
  EXPECT_EQ(fmt::to_string(bodyJson(log[4])), R"({"verification_text":"plain text"})");
}

TEST_F(KeyCallsTest, PreVerifyReadsIterationsAndChecksTheEnvelope) {
  struct Case {
    std::string reply;
    uint32_t iterations;
    std::string error;  // "<Class>:text" or empty
  };
  const std::string good = envelope(16, "c");
  const std::vector<Case> cases = {
      {R"({"cipher_text":")" + good + R"(","salt":"s"})", 100000, ""},
      {R"({"cipher_text":")" + good + R"(","salt":"s","key_iteration":5})", 5, ""},
      {R"({"cipher_text":")" + good + R"(","salt":"s","key_iteration":"5"})", 0, "InvalidArgument"},
      {R"({"salt":"s"})", 0, R"(InvalidArgument:parse json[{"salt":"s"}] failed, no member [cipher_text])"},
      {R"({"cipher_text":")" + envelope(15, "c") + R"(","salt":"s"})", 0,
       "Exception:invalid iv. size: [15], should be [16]"},
      {R"({"cipher_text":")" + envelope(17, "c") + R"(","salt":"s"})", 0,
       "Exception:invalid iv. size: [17], should be [16]"},
      {R"({"cipher_text":")" + b64(std::string(16, 'i')) + R"(@","salt":"s"})", 0,
       "Exception:accountId[acct-1]: cipherText empty[1] or iv empty [0], cipherTextIV[" + b64(std::string(16, 'i')) +
           "@]"},
      {R"({"cipher_text":"no-at-sign","salt":"s"})", 0, "NotFound:delimiter not found. sep=[@]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    keys().script(rawReply("GET", kPreVerify, 200, c.reply));
    const auto call = [&] { return KorviServiceAgent::preVerify(account()); };
    if (c.error.empty()) {
      EXPECT_EQ(call().keyIteration, c.iterations);
    } else if (c.error == "InvalidArgument") {
      EXPECT_THROW(call(), exception::InvalidArgument);
    } else {
      const std::string cls = c.error.substr(0, c.error.find(':'));
      const std::string text = c.error.substr(c.error.find(':') + 1);
      const std::string raised = cls == "InvalidArgument" ? raisedMessage<exception::InvalidArgument>(call)
                                 : cls == "NotFound"      ? raisedMessage<exception::NotFound>(call)
                                                          : raisedMessage<exception::Exception>(call);
      EXPECT_EQ(tail(raised), text);
    }
  }
}

TEST_F(KeyCallsTest, QuotedKeyBlobsAreCutShort) {
  const std::string longCipher(600, 'k');
  keys().script(rawReply("GET", kPreVerify, 200, R"({"cipher_text":"@)" + b64(longCipher) + R"(","salt":"s"})"));
  const std::string raised = raisedMessage<exception::Exception>([&] { KorviServiceAgent::preVerify(account()); });
  EXPECT_EQ(raised.find(b64(longCipher)), std::string::npos);
  // An empty IV part decodes to nothing and fails the size check first.
  EXPECT_NE(raised.find("invalid iv. size: [0], should be [16]"), std::string::npos);

  const std::string blob = b64(std::string(12, 'n')) + "@";
  EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { verifyWith("account_private_key", blob); })),
            "private key empty[1] or privateNonce empty [0], cipherText[" + blob + "]");

  const std::string object = R"({"secret":")" + std::string(500, 'z') + R"("})";
  cloud().script(rawReply("GET", "/umbrixa/backup/v1/key/enc-privatekey", 200, object));
  EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { KorviServiceAgent::getEncryptPrivateKey(account()); })),
            "invalid json array: " + object.substr(0, 32) + "...(513 bytes)");
  cloud().script(rawReply("GET", "/umbrixa/restore/v1/stream/enc-datakey", 200, object));
  EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { KorviServiceAgent::getEncryptDataKey(account(), {}); })),
            "not valid json array: " + object.substr(0, 32) + "...(513 bytes)");
}

TEST_F(KeyCallsTest, VerifyKeySetRules) {
  EXPECT_EQ(verifyWith("aes_key_id", "x").sharedKeys.at(0).aesKeyId, "x");
  struct Case {
    std::string member;
    Json::Value value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"account_aes_key", envelope(16, "a"), "invalid iv. size: [16], should be [12]"},
      {"account_aes_key", b64(std::string(12, 'n')) + "@",
       "aesKey empty[1] or aesNonce empty [0], cipherText[" + b64(std::string(12, 'n')) + "@]"},
      {"account_private_key", envelope(11, "p"), "invalid iv. size: [11], should be [12]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { verifyWith(c.member, c.value); })), c.error) << c.member;
  }
  EXPECT_THROW(verifyWith("created_at", Json::Value()), exception::InvalidArgument);
  EXPECT_THROW(verifyWith("public_key", "not base64!"), exception::Exception);

  struct Shape {
    const char* body;
    const char* error;
  };
  for (const Shape& s : {Shape{"{}", "no key_set_list[0] or key_set_list is not array"},
                         Shape{R"({"key_set_list":{}})", "no key_set_list[1] or key_set_list is not array"}}) {
    keys().script(rawReply("POST", kVerify, 200, s.body));
    EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { KorviServiceAgent::verify(account(), "v"); })), s.error);
  }
  keys().script(rawReply("POST", kVerify, 200, R"({"key_set_list":[]})"));
  EXPECT_TRUE(KorviServiceAgent::verify(account(), "v").sharedKeys.empty());
}

TEST_F(KeyCallsTest, ServiceKeyEndpoints) {
  AuthInfo auth = account(4);
  auth.dedupToken = "rt_restore";
  EXPECT_EQ(KorviServiceAgent::getPublicKey(auth).first, 1u);
  const std::vector<PrivateKeyInfo> privateKeys = KorviServiceAgent::getEncryptPrivateKey(auth);
  ASSERT_EQ(privateKeys.size(), 1u);
  EXPECT_EQ(privateKeys[0].masterKeyId, "mk-1");
  EXPECT_EQ(KorviServiceAgent::getEncryptDataKey(auth, {5}), (std::map<uint64_t, std::string>{{5, "data-key-5"}}));
  KorviServiceAgent::setAsymmetricKey(auth, "PEM", "ENC", "MK");

  const Json::Value log = cloud().log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["path"].asString(), "/scope/umbrixa/backup/v1/key/publickey");
  EXPECT_EQ(log[1]["path"].asString(), "/scope/umbrixa/backup/v1/key/enc-privatekey");
  EXPECT_EQ(log[2]["path"].asString(), "/scope/umbrixa/restore/v1/stream/enc-datakey");
  EXPECT_EQ(queryPairs(log[2]), (Pairs{{"ids", "5"}}));
  EXPECT_EQ(CloudStandin::header(log[2], "tolv-restorefile-token"), "rt_restore");
  EXPECT_EQ(log[3]["path"].asString(), "/scope/umbrixa/backup/v1/key/asymmetric-key");
  EXPECT_EQ(log[3]["body"].asString(), R"({"enc_private_key":"ENC","master_key_id":"MK","public_key_pem":"PEM"})");
  for (const Json::Value& record : log) {
    EXPECT_EQ(record["signature"].asString(), "valid");
    EXPECT_EQ(CloudStandin::header(record, "account"), "acct-1");
  }
  EXPECT_EQ(keys().log().size(), 0u);

  cloud().script(rawReply("GET", "/umbrixa/backup/v1/key/publickey", 200, ""));
  EXPECT_EQ(KorviServiceAgent::getPublicKey(account()), std::make_pair(uint64_t{0}, std::string()));
}

TEST_F(KeyCallsTest, DataKeysByIdFromTheReply) {
  const char* path = "/umbrixa/restore/v1/stream/enc-datakey";
  cloud().script(rawReply("GET", path, 200, R"([{"id":3,"data":"QQ=="},{"id":3,"data":"Qg=="},{"id":8,"data":""}])"));
  EXPECT_EQ(KorviServiceAgent::getEncryptDataKey(account(), {}), (std::map<uint64_t, std::string>{{3, "B"}, {8, ""}}));
  EXPECT_EQ(onlyRequest(path)["query"].asString(), "");
  cloud().script(rawReply("GET", path, 200, R"({"id":3})"));
  EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { KorviServiceAgent::getEncryptDataKey(account(), {3}); })),
            R"(not valid json array: {"id":3})");
}

TEST_F(KeyCallsTest, DataKeyIdsRepeatInAscendingOrder) {
  AuthInfo auth = account();
  auth.dedupToken = "rt";
  const auto keysById = KorviServiceAgent::getEncryptDataKey(auth, {10, 2, 7});
  EXPECT_EQ(keysById.size(), 3u);
  EXPECT_EQ(queryPairs(onlyRequest("/umbrixa/restore/v1/stream/enc-datakey")),
            (Pairs{{"ids", "2"}, {"ids", "7"}, {"ids", "10"}}));
}

TEST(KeyEnvelope, SplitsAtTheFirstAtSign) {
  const std::string iv(16, '\x01');
  EXPECT_EQ(splitCipherIV(b64(iv) + "@" + b64("cipher")), std::make_pair(std::string("cipher"), iv));
  EXPECT_EQ(splitCipherIV(b64(iv) + "@"), std::make_pair(std::string(), iv));
  EXPECT_THROW(splitCipherIV(b64(iv) + "@" + b64("a") + "@" + b64("b")), exception::Exception);
  EXPECT_THROW(splitCipherIV(b64(iv)), exception::NotFound);
}

}  // namespace
}  // namespace tolvkit
