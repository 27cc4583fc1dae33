// Repository maintenance calls: deletions on the internal paths and the compaction sync.
#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/testing/raised_message.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::bodyJson;
using agent_test::queryPairs;
using agent_test::rawReply;
using agent_test::tail;
using testing::CloudStandin;
using testing::raisedMessage;

using Pairs = std::vector<std::pair<std::string, std::string>>;

const char kSyncPath[] = "/umbrixa/backup/v1/task/compact/sync";

class MaintenanceTest : public AgentTest {};

TEST_F(MaintenanceTest, DeletionsWithOnePathOnTheWire) {
  const AuthInfo auth = account(12);
  KorviServiceAgent::deleteFile(auth, {Path("/a b")}, true);
  KorviServiceAgent::deleteVersion(auth, {});
  KorviServiceAgent::deleteVersionV2(auth, {Path("/v")}, 0, false);
  KorviServiceAgent::deleteRepoTarget(auth, "t1,t2");
  struct Wire {
    std::string path;
    Pairs query;
  };
  const std::vector<Wire> expected = {
      {"/umbrixa-proxy/backup/internal/v1/task/file", {{"paths", "%2Fa%20b"}, {"update_quota", "true"}}},
      {"/umbrixa-proxy/backup/internal/v1/task/version", {}},
      {"/umbrixa-proxy/backup/internal/v2/task/version",
       {{"delay_delete_second", "0"}, {"paths", "%2Fv"}, {"update_quota", "false"}}},
      {"/umbrixa-proxy/backup/internal/v1/repo/target", {{"target_ids", "t1%2Ct2"}}},
  };
  const Json::Value log = cloud().log();
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json::Value& record = log[static_cast<Json::ArrayIndex>(i)];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(record["method"].asString(), "DELETE");
    EXPECT_EQ(record["path"].asString(), expected[i].path);  // never "/scope", whatever the flags
    EXPECT_EQ(queryPairs(record), expected[i].query);
    EXPECT_EQ(record["body_length"].asInt(), 0);
    EXPECT_EQ(record["signature"].asString(), "valid");
    EXPECT_EQ(CloudStandin::header(record, "account"), "acct-1");
    EXPECT_FALSE(CloudStandin::hasHeader(record, "x-korvi-authorization"));
  }
  // An empty list still sends the flag.
  cloud().clearLog();
  KorviServiceAgent::deleteFile(auth, {}, false);
  EXPECT_EQ(queryPairs(onlyRequest("/umbrixa-proxy/backup/internal/v1/task/file")), (Pairs{{"update_quota", "false"}}));
}

TEST_F(MaintenanceTest, DeletionsRepeatPathsInListOrder) {
  KorviServiceAgent::deleteVersion(account(), {Path("/z"), Path("/a"), Path("/z")});
  EXPECT_EQ(queryPairs(onlyRequest("/umbrixa-proxy/backup/internal/v1/task/version")),
            (Pairs{{"paths", "%2Fz"}, {"paths", "%2Fa"}, {"paths", "%2Fz"}}));
}

TEST_F(MaintenanceTest, CompactSyncKeepsTheInputsThatStillExist) {
  // Two files on the stand-in; the sync asks about them and one that never was.
  const AuthInfo base = account();
  KorviBackupAgent::createDedupfile(base, "backup", "tgt-sync", "id", false, 1);
  AuthInfo auth = base;
  auth.dedupToken = KorviBackupAgent::getDedupToken(base, "tgt-sync", "id");
  KorviBackupAgent agent(auth);
  for (const char* path : {"/sync/a", "/sync/b"})
    agent.openForWrite(Path(path), 1, Path(""), std::nullopt, 0, "t", {}, {});
  EXPECT_EQ(KorviServiceAgent::getCompactSyncList(auth, {"/sync/b", "/sync/none", "/sync/a", "/sync/b"}),
            (std::vector<std::string>{"/sync/b", "/sync/a", "/sync/b"}));
  const Json::Value sync = onlyRequest(kSyncPath);
  EXPECT_EQ(fmt::to_string(bodyJson(sync)), R"({"file_paths":["/sync/b","/sync/none","/sync/a","/sync/b"]})");
  EXPECT_EQ(sync["signature"].asString(), "valid");
  EXPECT_EQ(CloudStandin::header(sync, "cookie"), "id=sso-secret-42;");

  // A deletion makes the service forget the file.
  KorviServiceAgent::deleteFile(auth, {Path("/sync/a")}, false);
  EXPECT_EQ(KorviServiceAgent::getCompactSyncList(auth, {"/sync/a", "/sync/b"}), (std::vector<std::string>{"/sync/b"}));
}

TEST_F(MaintenanceTest, CompactSyncReplyChecks) {
  struct Case {
    const char* reply;
    size_t inputs;
    std::vector<std::string> kept;
    const char* error;
  };
  const std::vector<std::string> three = {"x", "y", "z"};
  const Case cases[] = {
      {R"({"file_exists":[true,0,1]})", 3, {"x", "z"}, nullptr},
      {R"({"file_exists":[false,null,2]})", 3, {"z"}, nullptr},
      {R"({"file_exists":[]})", 0, {}, nullptr},
      {R"({"file_exists":[true,true]})", 3, {}, "output size [2], input size [3] not matched, account [acct-1]"},
      {R"({"other":[]})", 3, {}, "no file_exists found, account [acct-1]"},
      {R"({"file_exists":{}})", 3, {}, "no file_exists found, account [acct-1]"},
      {"", 3, {}, "no file_exists found, account [acct-1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    cloud().script(rawReply("POST", kSyncPath, 200, c.reply));
    const std::vector<std::string> inputs(three.begin(), three.begin() + static_cast<long>(c.inputs));
    if (c.error == nullptr) {
      EXPECT_EQ(KorviServiceAgent::getCompactSyncList(account(), inputs), c.kept);
    } else {
      EXPECT_EQ(
          tail(raisedMessage<exception::Exception>([&] { KorviServiceAgent::getCompactSyncList(account(), inputs); })),
          c.error);
    }
  }
  EXPECT_EQ(bodyJson(requests(kSyncPath)[2])["file_paths"], Json::Value(Json::arrayValue));
  cloud().script(rawReply("POST", kSyncPath, 200, "[1]"));
  EXPECT_THROW(KorviServiceAgent::getCompactSyncList(account(), {"x"}), exception::InvalidArgument);
  cloud().script(rawReply("POST", kSyncPath, 200, R"({"file_exists":["yes"]})"));
  EXPECT_THROW(KorviServiceAgent::getCompactSyncList(account(), {"x"}), Json::LogicError);
}

}  // namespace
}  // namespace tolvkit
