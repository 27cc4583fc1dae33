// File status, progress and keep-alive calls against the cloud stand-in.
#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/progress_agent.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/restclient/connection.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::bodyJson;
using agent_test::queryPairs;
using agent_test::rawReply;
using testing::CloudStandin;
using testing::raisedMessage;

using Pairs = std::vector<std::pair<std::string, std::string>>;

const char kStatPath[] = "/umbrixa-proxy/backup/internal/v1/task/stat";
const char kRefPath[] = "/umbrixa/backup/internal/v1/task/file/ref";
const char kProgressQueryPath[] = "/umbrixa-proxy/backup/v2/stream/progress";

class BackupStatusTest : public AgentTest {};

TEST_F(BackupStatusTest, StatFileOfABackedUpFile) {
  const AuthInfo base = account(8);
  KorviBackupAgent::createDedupfile(base, "backup", "tgt-stat", "id", false, 1);
  AuthInfo auth = base;
  auth.dedupToken = KorviBackupAgent::getDedupToken(base, "tgt-stat", "id");
  KorviBackupAgent agent(auth);
  const uint64_t fileId = agent.openForWrite(Path("/v/a.img"), 1, Path(""), std::nullopt, 0, "tgt-stat", {}, {});
  agent.writeUpdate(fileId, "", 5000, 10, {}, {});
  agent.close(fileId, 10000, {});

  const std::vector<FileProgress> files = agent.statFile({Path("/v/a.img"), Path("/v/missing.img")});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path.posix_str(), "/v/a.img");
  EXPECT_EQ(files[0].fileSize, 10000u);
  EXPECT_EQ(files[0].transferSize, 5000u);
  EXPECT_EQ(files[0].blockCount, 3u);
  EXPECT_EQ(files[0].status, 0);
  const Json::Value stat = onlyRequest(kStatPath);
  EXPECT_EQ(fmt::to_string(bodyJson(stat)), R"({"file_paths":["/v/a.img","/v/missing.img"]})");
  EXPECT_EQ(CloudStandin::header(stat, "account"), "acct-1");
  EXPECT_FALSE(CloudStandin::hasHeader(stat, "x-korvi-authorization"));
  EXPECT_FALSE(CloudStandin::hasHeader(stat, "Tolv-Createfile-Token"));
  EXPECT_EQ(stat["signature"].asString(), "valid");

  const RefFileStatus ref = agent.statRefFile(Path("/v/a b.img"));
  EXPECT_TRUE(ref.deleted);
  EXPECT_EQ(ref.status, -1);
  EXPECT_EQ(queryPairs(onlyRequest(kRefPath)), (Pairs{{"file_path", "%2Fv%2Fa%20b.img"}}));
}

TEST_F(BackupStatusTest, StatFileReadsElementsLeniently) {
  KorviBackupAgent agent(account());
  cloud().script(rawReply("POST", kStatPath, 200,
                          R"([{"path":"/x","crtime":-5,"mtime":6,"file_size":7,"transfer_size":8,"delta_size":9,)"
                          R"("block":10,"status":-2},{"path":"/y"}])"));
  const std::vector<FileProgress> files = agent.statFile({});
  EXPECT_EQ(fmt::to_string(bodyJson(onlyRequest(kStatPath))), R"({"file_paths":[]})");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].crtime, -5);
  EXPECT_EQ(files[0].mtime, 6);
  EXPECT_EQ(files[0].deltaSize, 9u);
  EXPECT_EQ(files[0].blockCount, 10u);
  EXPECT_EQ(files[0].status, -2);
  EXPECT_EQ(files[1].path.posix_str(), "/y");
  EXPECT_EQ(files[1].status, 0);  // a missing status reads as 0
  for (const char* body : {R"({"path":"/x"})", R"("text")", ""}) {
    cloud().script(rawReply("POST", kStatPath, 200, body));
    EXPECT_TRUE(agent.statFile({Path("/x")}).empty()) << body;
  }
  cloud().script(rawReply("POST", kStatPath, 200, R"([{"file_size":"big"}])"));
  EXPECT_THROW(agent.statFile({}), Json::LogicError);

  cloud().script(
      rawReply("GET", kRefPath, 200, R"({"path":"/r","crtime":1,"mtime":2,"deleted":true,"status":4294967297})"));
  const RefFileStatus ref = agent.statRefFile(Path("/r"));
  EXPECT_EQ(ref.crtime, 1);
  EXPECT_EQ(ref.mtime, 2);
  EXPECT_TRUE(ref.deleted);
  EXPECT_EQ(ref.status, 1);  // read as 64 bits, kept in 32
}

TEST_F(BackupStatusTest, ProgressQueryPassesTheReplyThrough) {
  KorviBackupAgent agent(account(4));
  const std::string path = std::string("/scope") + kProgressQueryPath;
  cloud().script(rawReply("GET", path, 200, ""));
  EXPECT_TRUE(agent.getProgressV2({}).isNull());
  EXPECT_EQ(onlyRequest(path)["query"].asString(), "");
  cloud().clearLog();
  cloud().script(rawReply("GET", path, 200, R"({"anything":[1,"x"]})"));
  EXPECT_EQ(fmt::to_string(agent.getProgressV2({"tok/1"})), R"({"anything":[1,"x"]})");
  EXPECT_EQ(queryPairs(onlyRequest(path)), (Pairs{{"token_list", "tok%2F1"}}));
}

TEST_F(BackupStatusTest, ProgressQueryRepeatsTokenListInOrder) {
  KorviBackupAgent agent(account());
  const Json::Value progress = agent.getProgressV2({"b", "a"});
  EXPECT_EQ(progress.size(), 2u);
  EXPECT_EQ(queryPairs(onlyRequest(kProgressQueryPath)), (Pairs{{"token_list", "b"}, {"token_list", "a"}}));
}

TEST_F(BackupStatusTest, KeepAliveAndProgressUpdate) {
  const AuthInfo base = account();
  KorviBackupAgent::createDedupfile(base, "backup", "tgt-progress", "id", false, 1);
  AuthInfo auth = base;
  auth.dedupToken = KorviBackupAgent::getDedupToken(base, "tgt-progress", "id");

  KorviBackupAgent agent(auth);
  agent.updateProgressKeepAliveOnly();
  const Json::Value keepAlive = onlyRequest("/umbrixa/backup/v1/stream/progress");
  EXPECT_EQ(fmt::to_string(bodyJson(keepAlive)),
            R"({"delta_size":0,"file_path":"__keep_alive_only__","offset":0,"transfer_size":0})");
  EXPECT_EQ(CloudStandin::header(keepAlive, "Tolv-Createfile-Token"), auth.dedupToken);
  EXPECT_FALSE(CloudStandin::hasHeader(keepAlive, "Umbrixa-Command-Id"));
  EXPECT_FALSE(CloudStandin::hasHeader(keepAlive, "Umbrixa-Is-Resume"));
  EXPECT_EQ(keepAlive["signature"].asString(), "valid");

  struct Probe : KorviBackupProgressAgent {
    using KorviBackupProgressAgent::KorviBackupProgressAgent;
    int timeout() { return connection().GetInfo().timeout; }
  };
  Probe progress(auth);
  Json::Value value;
  value["files"][0]["offset"] = 4096;
  value["weird"] = Json::Value(Json::arrayValue);
  progress.updateProgressV2(value);
  const Json::Value update = onlyRequest("/umbrixa/backup/v2/stream/progress");
  EXPECT_EQ(update["body"].asString(), fmt::to_string(value));
  EXPECT_EQ(CloudStandin::header(update, "Tolv-Createfile-Token"), auth.dedupToken);
  EXPECT_EQ(progress.timeout(), 20);
  EXPECT_NE(logText().find("updateProgress: [" + fmt::to_string(value) + "]"), std::string::npos);

  AuthInfo empty = auth;
  empty.dedupToken.clear();
  EXPECT_THROW(KorviBackupProgressAgent(empty).updateProgressV2(value), exception::InvalidArgument);
}

}  // namespace
}  // namespace tolvkit
