// Quota-service and authentication-service calls on their own base URLs.
#include <fstream>
#include <iostream>
#include <sstream>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/service_agent/auth_user.h>
#include <tolvkit/service_agent/service_agent.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::failure;
using agent_test::rawReply;
using testing::CloudStandin;
using testing::ScopedEnv;

// user:password of a logged request's basic credentials; "<none>" without them.
std::string basicCredentials(const Json::Value& record) {
  const std::string value = CloudStandin::header(record, "authorization");
  if (value.rfind("Basic ", 0) != 0) return "<none>";
  return fromBase64(value.substr(6), Base64Mode::Standard);
}

class QuotaTest : public AgentTest {
 protected:
  static void SetUpTestSuite() {
    AgentTest::SetUpTestSuite();
    startOtherService();
  }
  static CloudStandin& quota() { return otherService(); }

  ScopedEnv quotaUrl_{"KORVIQUOTA_URL", quota().baseUrl()};
  ScopedEnv user_{"KORVIQUOTA_USER", std::nullopt};
  ScopedEnv password_{"KORVIQUOTA_PASSWD", std::nullopt};
};

TEST_F(QuotaTest, ProjectAndQuotaOnTheWire) {
  KorviServiceAgent::updateQuota("p 1/x", "t/1", 0, 0);
  KorviServiceAgent::updateQuota("p 1/x", "t2", 5000, 0);
  const ProjectInfo project = KorviServiceAgent::getProject("p 1/x", 0);
  EXPECT_EQ(project.id, "p 1/x");
  EXPECT_EQ(project.accountId, "123456");
  EXPECT_EQ(project.product, "backup");
  EXPECT_EQ(project.quota, 1ull << 40);
  EXPECT_EQ(project.usedBytes, 5000u);
  EXPECT_EQ(fmt::to_string(project.metadata), R"({"tier":"standard"})");

  EXPECT_EQ(cloud().log().size(), 0u);  // nothing went to the backup service
  const Json::Value log = quota().log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"].asString(), "PUT");
  EXPECT_EQ(log[0]["path"].asString(), "/v1/project/p%201%2Fx/target/t%2F1");
  EXPECT_EQ(log[0]["body"].asString(), R"({"used_bytes":0})");
  EXPECT_EQ(log[2]["method"].asString(), "GET");
  EXPECT_EQ(log[2]["path"].asString(), "/v1/project/p%201%2Fx");
  EXPECT_EQ(log[2]["body_length"].asInt(), 0);
  for (const Json::Value& record : log) {
    EXPECT_EQ(record["signature"].asString(), "absent");
    EXPECT_EQ(basicCredentials(record), std::string(KORVI_QUOTA_DEFAULT_USER) + ":" + KORVI_QUOTA_DEFAULT_PASSWD);
    EXPECT_FALSE(CloudStandin::hasHeader(record, "account"));
    EXPECT_EQ(CloudStandin::header(record, "cookie"), "");
    EXPECT_FALSE(CloudStandin::header(record, "Umbrixa-Transaction-Id").empty());
  }
  quota().script(rawReply("GET", "/v1/project/", 200, R"({"id":"","metadata":[1]})"));
  EXPECT_EQ(fmt::to_string(KorviServiceAgent::getProject("", 0).metadata), "[1]");
  quota().script(rawReply("GET", "/v1/project/q", 200, R"({"id":"q"})"));
  EXPECT_TRUE(KorviServiceAgent::getProject("q", 0).metadata.isNull());
}

TEST_F(QuotaTest, CredentialsFromEnvironmentThenConfigurationThenDefault) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> configured;  // the password setting in config.txt
    std::string expected;
  };
  const std::string fallbackUser = KORVI_QUOTA_DEFAULT_USER;
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, fallbackUser + ":" + KORVI_QUOTA_DEFAULT_PASSWD},
      {"ops", "pw", "conf-pw", "ops:pw"},
      {std::nullopt, std::nullopt, "conf-pw", fallbackUser + ":conf-pw"},
      {std::nullopt, "", "conf-pw", fallbackUser + ":"},  // a set variable wins even when empty
      {std::nullopt, std::nullopt, "", fallbackUser + ":" + KORVI_QUOTA_DEFAULT_PASSWD},
      {"", "pw", std::nullopt, "<none>"},  // no user name: the connection sends no credentials
  };
  for (const Case& c : cases) {
    quota().clearLog();
    ScopedEnv user("KORVIQUOTA_USER", c.user);
    ScopedEnv password("KORVIQUOTA_PASSWD", c.password);
    std::remove(dir_.file("config.txt").c_str());
    if (c.configured) std::ofstream(dir_.file("config.txt")) << KORVI_QUOTA_PASSWD_KEY << "=" << *c.configured << "\n";
    // Scripted, so that the stand-in answers a request without credentials too.
    quota().script(rawReply("PUT", "/v1/project/p/target/t", 200, ""));
    KorviServiceAgent::updateQuota("p", "t", 1, 0);
    EXPECT_EQ(basicCredentials(onlyRequest("/v1/project/p/target/t", &quota())), c.expected)
        << c.user.value_or("<unset>") << " " << c.password.value_or("<unset>") << " "
        << c.configured.value_or("<none>");
  }
}

TEST_F(QuotaTest, RetriesAsTheCallerSays) {
  quota().script(failure("GET", "/v1/project/p", 503, "tolvkit::exception::ServiceUnavailable", 3));
  EXPECT_THROW(KorviServiceAgent::getProject("p", 2), exception::ServiceUnavailable);
  EXPECT_EQ(requests("/v1/project/p", &quota()).size(), 3u);
}

class AuthUserTest : public AgentTest {
 protected:
  static void SetUpTestSuite() {
    AgentTest::SetUpTestSuite();
    startOtherService();
  }
  static CloudStandin& auth() { return otherService(); }

  std::string printed(const AuthInfo& auth) {
    std::stringstream out;
    std::streambuf* previous = std::cout.rdbuf(out.rdbuf());
    try {
      getKorviAuthUser(auth);
    } catch (...) {
      std::cout.rdbuf(previous);
      throw;
    }
    std::cout.rdbuf(previous);
    return out.str();
  }
  void SetUp() override {
    AgentTest::SetUp();
    std::ofstream(dir_.file("config.txt")) << KORVI_AUTH_SERVICE_URL_KEY << "=" << auth().baseUrl() << "\n";
  }
};

TEST_F(AuthUserTest, PrintsTheUserFromTheConfiguredService) {
  EXPECT_EQ(printed(account(8)),
            "account_type:personal\nclient_id:client-1\ncountry:TW\nemail:user@korvi.example\ngdpr:false\nid:user-1\n"
            "language:en\nmain_account_id:123456\nname:Stand In\ntimezone:UTC\n");
  EXPECT_EQ(cloud().log().size(), 0u);
  const Json::Value record = onlyRequest("/v1/user", &auth());
  EXPECT_EQ(record["signature"].asString(), "valid");
  EXPECT_EQ(CloudStandin::header(record, "x-korvi-authorization"), "sso-secret-42");
  EXPECT_FALSE(CloudStandin::hasHeader(record, "account"));

  auth().script(rawReply("GET", "/v1/user", 200, R"({"id":"u","email":"e"})"));
  EXPECT_EQ(
      printed(account()),
      "account_type:\nclient_id:\ncountry:\nemail:e\ngdpr:\nid:u\nlanguage:\nmain_account_id:\nname:\ntimezone:\n");
}

TEST_F(AuthUserTest, RetriesTenTimesWhateverTheAccountSays) {
  auth().script(failure("GET", "/v1/user", 503, "tolvkit::exception::ServiceUnavailable", 20));
  EXPECT_THROW(printed(account(0, 0)), exception::ServiceUnavailable);
  EXPECT_EQ(requests("/v1/user", &auth()).size(), 11u);
}

}  // namespace
}  // namespace tolvkit
