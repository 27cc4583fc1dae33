#include <korvi-daemon/service_handlers/auth_handlers.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <json/value.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/testing/log_capture.h>
#include "zone_clouds.h"

namespace {

constexpr const char* kAuthPath = "/api/v2/auth";
constexpr const char* kTokensPath = "/api/v1/tokens";

class AuthHandlerTest : public korvi::testing::ZoneCloudTest {
 protected:
  void SetUp() override {
    ZoneCloudTest::SetUp();
    zones().setAccount("us");
    cloud().configure(Helper::fromJsonString(R"({"untrusted_handshakes": 0})"));
    Paths::getInstance().initialize(new PathsImpl());
    dispatcher_.addHandler("get_auth", new ServiceGetAuthHandler);
    dispatcher_.addHandler("get_token", new ServiceGetTokenHandler);
    dispatcher_.addHandler("dump_auth", new ServiceDumpAuthInfoHandler);
  }
  void TearDown() override {
    Paths::getInstance().initialize(nullptr);
    ZoneCloudTest::TearDown();
  }

  static tolvkit::testing::CloudStandin& cloud() { return (*zones_)["us"]; }
  static void script(const std::string& rule) { cloud().script(Helper::fromJsonString(rule)); }
  tolvkit::testing::TempDir working_;
  tolvkit::testing::ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", working_.path()};
};

TEST_F(AuthHandlerTest, GetAuthAnswersTheSignInPageOrACodeAndForgetsTheKeyOnFailure) {
  struct Case {
    const char* name;
    std::string rule;
    int result;
    std::string reply;  // "" for the success reply
  };
  const Case cases[] = {
      {"page", "", 0, ""},
      {"no page", R"({"path": "/api/v2/auth", "status": 200, "json": {"login": "x"}})", -1,
       R"({"login": "x", "error": {"code": 4}})"},
      {"refused", R"({"path": "/api/v2/auth", "status": 403, "json": {"message": "no"}})", -1,
       R"({"error": {"code": 7}})"},
      {"unreachable", R"({"path": "/api/v2/auth", "close": true, "times": -1})", -1, R"({"error": {"code": 19}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zones_->reset();
    zones().setAccount("us");
    BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_NOT_CONNECTED,
                                                    Json::Value());
    if (!c.rule.empty()) script(c.rule);
    const Json::Value answer = ask(R"({"action": "get_auth"})", c.result);
    if (c.result == 0) {
      EXPECT_EQ(text(answer), canonical(R"({"redirect_to": "https://auth.us.korvi.example/login?redirect_url=)"
                                        R"(korvibackup://korvibackupprotocol"})"));
      EXPECT_NE(credential("private_key").find("PRIVATE KEY"), std::string::npos);
      const Json::Value sent = cloud().requests(kAuthPath).at(0);
      EXPECT_EQ(text(sent["query_params"]["redirect_url"]), canonical(R"(["korvibackup://korvibackupprotocol"])"));
      EXPECT_EQ(text(sent["query_params"]["show_success_page"]), canonical(R"(["true"])"));
      EXPECT_EQ(text(sent["query_params"]["access_token_method"]), canonical(R"(["redirect-query"])"));
      EXPECT_EQ(text(sent["query_params"]["prompt"]), canonical(R"(["login"])"));
      EXPECT_EQ(sent["status"].asInt(), 200);  // the service took the header's key
    } else {
      EXPECT_EQ(text(answer), canonical(c.reply));
      EXPECT_EQ(credential("private_key"), "");
      EXPECT_EQ(connectionStatus(), SERVICE_STATUS_CONNECT_FAILED);
    }
  }
}

TEST_F(AuthHandlerTest, OneCertificateFailureIsTriedAgainTwoAnswerEight) {
  cloud().configure(Helper::fromJsonString(R"({"untrusted_handshakes": 1})"));
  EXPECT_TRUE(ask(R"({"action": "get_auth"})").isMember("redirect_to"));
  cloud().configure(Helper::fromJsonString(R"({"untrusted_handshakes": 2})"));
  EXPECT_EQ(text(ask(R"({"action": "get_auth"})", -1)), canonical(R"({"error": {"code": 8}})"));
  EXPECT_EQ(cloud().requests(kAuthPath).size(), 1u);  // failed handshakes send nothing
}

TEST_F(AuthHandlerTest, GetTokenStoresAndAnswersTheHeadersToken) {
  CredentialStoreService::getInstance().set("private_key", "key-1");
  zones().setAccount("us", R"({"sign_in_token": "browser-token", "user": {"login_user": "ana"}})");
  const Json::Value answer = ask(R"({"action": "get_token", "token": "browser-token"})");
  EXPECT_EQ(answer["login_user"].asString(), "ana");
  const std::string session = answer["id"].asString();
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(setting("id"), session);
  EXPECT_EQ(tolvkit::testing::CloudStandin::header(cloud().requests(kTokensPath).at(0), "X-Korvi-Token"),
            "browser-token");

  // Without the header the token stored before is answered; with none stored the sign-in failed.
  script(R"({"path": "/api/v1/tokens", "status": 200, "json": {"user": "ana"}})");
  EXPECT_EQ(ask(R"({"action": "get_token"})")["id"].asString(), session);
  Cache::KVService::getInstance().set("id", "");
  script(R"({"path": "/api/v1/tokens", "status": 200, "json": {"user": "ana"}})");
  korvi::testing::LogCapture log;
  EXPECT_EQ(text(ask(R"({"action": "get_token"})", -1)), canonical(R"({"user": "ana", "error": {"code": 4}})"));
  EXPECT_TRUE(log.contains("Access token does not set correctly"));
  EXPECT_EQ(credential("private_key"), "");

  // A token the service did not hand out is refused.
  CredentialStoreService::getInstance().set("private_key", "key-2");
  Cache::KVService::getInstance().set("id", "old");
  EXPECT_EQ(ask(R"({"action": "get_token", "token": "t"})", -1)["error"]["code"].asInt(), 15);
  EXPECT_EQ(credential("private_key"), "");
  EXPECT_EQ(setting("id"), "");
}

// A stray or failed sign-in on a connected device leaves the key and token its connection runs on.
TEST_F(AuthHandlerTest, AConnectedDeviceKeepsItsCredentialsThroughAFailedSignIn) {
  ConnectionInfo held;
  held.device_id = 4;
  connect(held);
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_IDLE,
                                                  Json::Value());
  CredentialStoreService::getInstance().set("private_key", "working-key");
  Cache::KVService::getInstance().set("id", "working-token");

  script(R"({"path": "/api/v2/auth", "status": 403, "json": {}})");
  EXPECT_EQ(ask(R"({"action": "get_auth"})", -1)["error"]["code"].asInt(), 7);
  EXPECT_EQ(credential("private_key"), "working-key");

  ask(R"({"action": "get_auth"})");
  EXPECT_NE(credential("private_key"), "working-key");  // the new key signs the token exchange
  EXPECT_EQ(ask(R"({"action": "get_token", "token": "t"})", -1)["error"]["code"].asInt(), 15);
  EXPECT_EQ(credential("private_key"), "working-key");
  EXPECT_EQ(setting("id"), "working-token");
  EXPECT_EQ(connectionStatus(), SERVICE_STATUS_IDLE);

  // A completed sign-in keeps the new credentials.
  ask(R"({"action": "get_auth"})");
  const std::string fresh = credential("private_key");
  const std::string session = ask(R"({"action": "get_token", "token": "browser-token"})")["id"].asString();
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(credential("private_key"), fresh);
  EXPECT_EQ(setting("id"), session);
  EXPECT_EQ(credential(kPreviousPrivateKey), "");
}

TEST_F(AuthHandlerTest, DumpAuthWritesTheFiveKeysInOrderForTheOwnerOnly) {
  const std::string file = working_.file("korvibackupagentmsiconf.json");
  EXPECT_TRUE(ask(R"({"action": "dump_auth"})").isNull());
  EXPECT_FALSE(std::filesystem::exists(file));

  ConnectionInfo held;
  held.account_type = "korvi";
  connect(held);
  Cache::KVService::getInstance().set("subscription_id", "sub-1");
  Cache::KVService::getInstance().set("id", "token-1");
  CredentialStoreService::getInstance().set("private_key", "key \"1\"");
  // A link planted at the file's name is replaced, never written through.
  const std::string elsewhere = working_.file("elsewhere");
  tolvkit::testing::writeFile(elsewhere, "untouched");
  std::filesystem::create_symlink(elsewhere, file);

  EXPECT_TRUE(ask(R"({"action": "dump_auth"})").isNull());
  EXPECT_EQ(tolvkit::testing::readFile(file),
            "{\n   \"ACCOUNT_TYPE\" : \"korvi\",\n   \"SUBSCRIPTION_ID\" : \"sub-1\",\n   \"ZID\" : \"us\",\n"
            "   \"PRIVATE_KEY\" : \"key \\\"1\\\"\",\n   \"ACCESS_TOKEN\" : \"token-1\"\n}\n");
  EXPECT_EQ(tolvkit::testing::readFile(elsewhere), "untouched");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
