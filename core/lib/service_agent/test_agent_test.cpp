// Test-environment provisioning calls.
#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/test_agent.h>
#include <tolvkit/testing/raised_message.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::bodyJson;
using agent_test::failure;
using agent_test::rawReply;
using agent_test::reply;
using agent_test::tail;
using testing::CloudStandin;
using testing::raisedMessage;

const char kRepoPath[] = "/umbrixa-proxy/backup/internal/v1/repo";

class TestAgentTest : public AgentTest {};

TEST_F(TestAgentTest, CreateRepoProvisionsInOrder) {
  // The repository registration is scripted: the stand-in's own repository call wants a
  // signature, which these unsigned test calls do not carry.
  cloud().script(reply("POST", kRepoPath, 200, Json::Value(Json::objectValue)));
  const auto [projectId, targetId] = KorviTestAgent::createRepo(account(8));
  EXPECT_EQ(projectId.rfind("prj-", 0), 0u);
  EXPECT_EQ(targetId.rfind("tgt-", 0), 0u);
  const Json::Value log = cloud().log();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST", "/umbrixa/backup/internal/v1/test/billing/customer"},
      {"POST", "/umbrixa/backup/internal/v1/storage"},
      {"POST", "/umbrixa/backup/internal/v1/storage/target"},
      {"POST", kRepoPath}};
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json::Value& record = log[static_cast<Json::ArrayIndex>(i)];
    EXPECT_EQ(record["method"].asString(), expected[i].first);
    EXPECT_EQ(record["path"].asString(), expected[i].second);
    EXPECT_EQ(record["signature"].asString(), "absent");
    EXPECT_EQ(CloudStandin::header(record, "account"), "acct-1");
    EXPECT_FALSE(CloudStandin::hasHeader(record, "x-korvi-authorization"));
    EXPECT_NE(CloudStandin::header(record, "Content-Type"), "application/json");
  }
  const Json::Value repo = bodyJson(log[3]);
  EXPECT_EQ(repo["project_id"], projectId);
  EXPECT_EQ(repo["container_name"], "korvi-test");
  EXPECT_EQ(repo["cluster"], "standin");

  cloud().clearLog();
  KorviTestAgent::deleteRepo(account());
  KorviTestAgent::deleteCustomer(account());
  const Json::Value removal = cloud().log();
  ASSERT_EQ(removal.size(), 3u);
  EXPECT_EQ(removal[0]["path"].asString(), kRepoPath);
  EXPECT_EQ(removal[1]["path"].asString(), "/umbrixa/backup/internal/v1/storage");
  EXPECT_EQ(removal[2]["path"].asString(), "/umbrixa/backup/internal/v1/test/billing/customer");
  for (const Json::Value& record : removal) EXPECT_EQ(record["method"].asString(), "DELETE");
}

TEST_F(TestAgentTest, CreateRepoStopsAtTheFirstFailure) {
  cloud().script(failure("POST", kRepoPath, 409, "tolvkit::exception::FileExist"));
  EXPECT_THROW(KorviTestAgent::createRepo(account()), exception::FileExist);
  EXPECT_EQ(cloud().log().size(), 4u);
  cloud().clearLog();
  cloud().script(failure("POST", "/umbrixa/backup/internal/v1/storage", 400, "tolvkit::exception::BadRequest"));
  EXPECT_THROW(KorviTestAgent::createRepo(account()), exception::BadRequest);
  EXPECT_EQ(cloud().log().size(), 2u);
}

TEST_F(TestAgentTest, RepliesThatDoNotParse) {
  cloud().script(rawReply("POST", "/umbrixa/backup/internal/v1/storage", 200, "not json"));
  EXPECT_NE(raisedMessage<exception::InvalidArgument>([&] {
              KorviTestAgent::createStorage(account());
            }).find("invalid json string: not json"),
            std::string::npos);
  const char* keys = "/umbrixa/backup/internal/v1/test/gen-privatekey";
  cloud().script(rawReply("POST", keys, 200, R"([{"key_id":18446744073709551615,"key":"k"},{"key":"only"}])"));
  EXPECT_EQ(KorviTestAgent::createPrivateKey(account()),
            (std::vector<std::pair<uint64_t, std::string>>{{18446744073709551615ull, "k"}, {0, "only"}}));
  cloud().script(rawReply("POST", keys, 200, "[]"));
  EXPECT_TRUE(KorviTestAgent::createPrivateKey(account()).empty());
  cloud().script(rawReply("POST", keys, 200, "{}"));
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { KorviTestAgent::createPrivateKey(account()); })),
            "key list is not array");
}

}  // namespace
}  // namespace tolvkit
