// The frame every agent call shares: base URLs, request builders, command headers,
// identity and retry headers on the wire, and the retry budgets.
#include <fstream>

#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/progress_agent.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::failure;
using agent_test::reply;
using agent_test::tail;
using testing::CloudStandin;
using testing::raisedMessage;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ServiceUrl, EnvironmentThenConfigurationThenDefault) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> config;  // nullopt: no configuration file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://env.example", "https://conf.example", "https://env.example"},
      {"", "https://conf.example", "https://conf.example"},
      {std::nullopt, "https://conf.example", "https://conf.example"},
      {"", "", "default"},
      {std::nullopt, std::nullopt, "default"},
      {"", std::nullopt, "default"},
  };
  struct Service {
    const char* env;
    const char* key;
    std::string (*read)();
    const char* fallback;
  };
  const Service services[] = {
      {"KORVISERVICE_URL", "pellvault_url", getKorviServiceUrl, KORVI_SERVICE_DEFAULT_URL},
      {"KORVI_KEY_SERVICE_URL", "korvi_key_service_url", getKorviKeyServiceUrl, KORVI_KEY_SERVICE_DEFAULT_URL},
      {"KORVI_NOTIFY_ADDRESS", "korvi_notify_address", getKorviNotifyAddress, ""}};
  for (const Service& service : services) {
    for (const Case& c : cases) {
      TempDir workspace;
      ScopedEnv space("KORVI_WORKING_SPACE", workspace.path());
      ScopedEnv url(service.env, c.env);
      if (c.config)
        std::ofstream(workspace.file("config.txt")) << "other=1\n" << service.key << "=" << *c.config << "\n";
      EXPECT_EQ(service.read(), c.expected == "default" ? service.fallback : c.expected)
          << service.env << " env=" << c.env.value_or("<unset>") << " config=" << c.config.value_or("<none>");
    }
  }
}

TEST(ServiceUrl, ConfigurationWithoutTheKeyGivesTheDefault) {
  TempDir workspace;
  ScopedEnv space("KORVI_WORKING_SPACE", workspace.path());
  ScopedEnv url("KORVISERVICE_URL", std::nullopt);
  std::ofstream(workspace.file("config.txt")) << "korvi_key_service_url=https://k.example\n";
  EXPECT_EQ(getKorviServiceUrl(), KORVI_SERVICE_DEFAULT_URL);
  EXPECT_EQ(getKorviKeyServiceUrl(), "https://k.example");
}

TEST(RequestBuilders, IdentityByBuilderAndFlags) {
  struct Case {
    uint32_t flags;
    const char* builder;
    RestClient::Request (*build)(const AuthInfo&);
    const char* prefix;
    bool accountHeader;
    bool tokenHeader;  // else cookie "id"
  };
  const Case cases[] = {
      {0, "dedup", getDedupRequest, "", true, false},
      {4, "dedup", getDedupRequest, "/scope", true, false},
      {8, "dedup", getDedupRequest, "", true, true},
      {12, "dedup", getDedupRequest, "/scope", true, true},
      {12, "internal", getDedupInternalRequest, "", true, false},
      {4, "other", getOtherAuthRequest, "", false, false},
      {8, "other", getOtherAuthRequest, "", false, true},
  };
  for (const Case& c : cases) {
    const AuthInfo auth("acct", "", "sso", "tok", c.flags, 1);
    const RestClient::Request request = c.build(auth);
    SCOPED_TRACE(std::string(c.builder) + " flags " + std::to_string(c.flags));
    EXPECT_EQ(request.pathPrefix, c.prefix);
    EXPECT_EQ(request.headers.count("account"), c.accountHeader ? 1u : 0u);
    const bool internal = std::string(c.builder) == "internal";
    EXPECT_EQ(request.headers.count("x-korvi-authorization"), !internal && c.tokenHeader ? 1u : 0u);
    EXPECT_EQ(request.cookies.count("id"), !internal && !c.tokenHeader ? 1u : 0u);
    EXPECT_TRUE(request.path.empty() && request.body.empty() && request.query.empty());
  }
}

TEST(RequestBuilders, EmptyAccountIdIsRefusedByTheDedupBuildersOnly) {
  const AuthInfo auth("", "", "sso", "tok", 12, 1);
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { getDedupRequest(auth); })), "account id is empty");
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { getDedupInternalRequest(auth); })),
            "account id is empty");
  EXPECT_EQ(getOtherAuthRequest(auth).headers.at("x-korvi-authorization"), "sso");
}

TEST(CommandInfo, TextAndHeadersReplaceEarlierValues) {
  const KorviCommandInfo info(7, true);
  EXPECT_STREQ(info.c_str(), "cmdId[7], isResume[1]");
  EXPECT_STREQ(KorviCommandInfo(18446744073709551615ull, false).c_str(), "cmdId[18446744073709551615], isResume[0]");

  RestClient::Request request;
  request.headers["Tolv-Createfile-Token"] = "old";
  set_stream_command_headers(request, "new", info);
  EXPECT_EQ(request.headers,
            (std::map<std::string, std::string>{
                {"Tolv-Createfile-Token", "new"}, {"Umbrixa-Command-Id", "7"}, {"Umbrixa-Is-Resume", "true"}}));
}

class FrameTest : public AgentTest {};

TEST_F(FrameTest, AgentRefusesAnEmptyAccountIdBeforeAnyTraffic) {
  AuthInfo auth = account();
  auth.accountId.clear();
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { KorviBackupAgent agent(auth); })), "accountId empty");
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { KorviRestoreAgent agent(auth); })), "accountId empty");
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { KorviBackupProgressAgent agent(auth); })),
            "accountId empty");
  // Static calls meet the builder's refusal.
  const std::vector<std::function<void()>> statics = {
      [&] { KorviBackupAgent::deleteStream(auth); },
      [&] { KorviBackupAgent::getDedupToken(auth, "t", "i"); },
      [&] { KorviBackupAgent::listTarget(auth); },
      [&] { KorviServiceAgent::getPublicKey(auth); },
      [&] { KorviServiceAgent::deleteVersion(auth, {}); },
      [&] { KorviServiceAgent::getCompactSyncList(auth, {"a"}); },
      [&] { KorviRestoreAgent::deleteRestoreStream(auth); },
  };
  for (const auto& call : statics) {
    EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>(call)), "account id is empty");
  }
  EXPECT_EQ(cloud().log().size(), 0u);
}

TEST_F(FrameTest, ScopeOnlyOnDedupRequestsAndTheSessionAsHeaderOrCookie) {
  struct Case {
    uint32_t flags;
    const char* path;  // where getPublicKey lands
    bool tokenHeader;
  };
  const Case cases[] = {{0, "/umbrixa/backup/v1/key/publickey", false},
                        {4, "/scope/umbrixa/backup/v1/key/publickey", false},
                        {8, "/umbrixa/backup/v1/key/publickey", true},
                        {12, "/scope/umbrixa/backup/v1/key/publickey", true}};
  for (const Case& c : cases) {
    cloud().clearLog();
    const AuthInfo auth = account(c.flags);
    KorviServiceAgent::getPublicKey(auth);           // getDedupRequest
    KorviServiceAgent::getAccountEmail(auth);        // getOtherAuthRequest
    KorviBackupAgent(auth).statRefFile(Path("/f"));  // getDedupInternalRequest
    const Json::Value log = cloud().log();
    ASSERT_EQ(log.size(), 3u);
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(log[0]["path"].asString(), c.path);
    EXPECT_EQ(log[1]["path"].asString(), "/api/v1/accounts");
    EXPECT_EQ(log[2]["path"].asString(), "/umbrixa/backup/internal/v1/task/file/ref");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(CloudStandin::header(log[i], "x-korvi-authorization"), c.tokenHeader ? "sso-secret-42" : "");
      EXPECT_EQ(CloudStandin::header(log[i], "cookie"), c.tokenHeader ? "" : "id=sso-secret-42;");
    }
    EXPECT_EQ(CloudStandin::header(log[0], "account"), "acct-1");
    EXPECT_FALSE(CloudStandin::hasHeader(log[1], "account"));
    EXPECT_EQ(CloudStandin::header(log[2], "account"), "acct-1");
    EXPECT_EQ(CloudStandin::header(log[2], "cookie"), "");
    EXPECT_FALSE(CloudStandin::hasHeader(log[2], "x-korvi-authorization"));
    for (const Json::Value& record : log) EXPECT_EQ(record["signature"].asString(), "valid");
  }
}

TEST_F(FrameTest, OneTransactionIdAcrossAttemptsAndTheRetryCountCountsUp) {
  cloud().script(failure("POST", "/umbrixa/backup/v1/stream", 503, "tolvkit::exception::ServiceUnavailable", 2));
  cloud().script(reply("POST", "/umbrixa/backup/v1/stream", 200, fmt::to_json(R"({"stream_id":1})"), 2));
  KorviBackupAgent agent(account(0, 5));
  agent.createStream("\x01", 9, KorviCommandInfo(1, false));
  const std::vector<Json::Value> attempts = requests("/umbrixa/backup/v1/stream");
  ASSERT_EQ(attempts.size(), 3u);
  const std::string transaction = CloudStandin::header(attempts[0], "Umbrixa-Transaction-Id");
  EXPECT_FALSE(transaction.empty());
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(CloudStandin::header(attempts[i], "Umbrixa-Transaction-Id"), transaction);
    EXPECT_EQ(CloudStandin::header(attempts[i], "Umbrixa-Retry-Count"), std::to_string(i));
  }
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10, 11}));
  // A second call is a new transaction.
  cloud().clearLog();
  agent.createStream("\x01", 9, KorviCommandInfo(2, false));
  EXPECT_NE(CloudStandin::header(onlyRequest("/umbrixa/backup/v1/stream"), "Umbrixa-Transaction-Id"), transaction);
}

TEST_F(FrameTest, ConnectServerRetriesAtLeastSeventyTimes) {
  struct Case {
    int maxRetry;
    int failures;
    bool succeeds;
    size_t attempts;
  };
  const Case cases[] = {{3, 70, true, 71}, {3, 71, false, 71}, {100, 100, true, 101}};
  const std::string path = "/umbrixa/backup/v1/task/connection";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxRetry);
    cloud().clearLog();
    cloud().clearScript();
    cloud().script(failure("POST", path, 503, "tolvkit::exception::ServiceUnavailable", c.failures));
    cloud().script(reply("POST", path, 200, fmt::to_json(R"({"swift_thread_num":2,"last_commit_info":[]})")));
    KorviBackupAgent agent(account(0, c.maxRetry));
    const auto call = [&] { agent.connectServer("u", "k", {}, KorviCommandInfo(1, false)); };
    if (c.succeeds) {
      EXPECT_NO_THROW(call());
    } else {
      EXPECT_THROW(call(), exception::ServiceUnavailable);
    }
    EXPECT_EQ(requests(path).size(), c.attempts);
  }
}

TEST_F(FrameTest, ProgressUpdatesMakeOneAttemptWithoutRetryHeaders) {
  cloud().script(failure("POST", "/umbrixa/backup/v1/stream/progress", 503, "tolvkit::exception::ServiceUnavailable"));
  cloud().script(failure("POST", "/umbrixa/backup/v2/stream/progress", 503, "tolvkit::exception::ServiceUnavailable"));
  KorviBackupAgent agent(account(0, 5));
  EXPECT_THROW(agent.updateProgressKeepAliveOnly(), exception::ServiceUnavailable);
  KorviBackupProgressAgent progress(account(0, 5));
  EXPECT_THROW(progress.updateProgressV2(Json::Value(Json::objectValue)), exception::ServiceUnavailable);
  for (const char* path : {"/umbrixa/backup/v1/stream/progress", "/umbrixa/backup/v2/stream/progress"}) {
    const Json::Value record = onlyRequest(path);
    EXPECT_FALSE(CloudStandin::hasHeader(record, "Umbrixa-Transaction-Id")) << path;
    EXPECT_FALSE(CloudStandin::hasHeader(record, "Umbrixa-Retry-Count")) << path;
  }
  EXPECT_TRUE(clock_.sleptSeconds().empty());
}

}  // namespace
}  // namespace tolvkit
