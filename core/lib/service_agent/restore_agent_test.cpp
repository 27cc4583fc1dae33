// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
// Restore stream calls against the cloud stand-in.
#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/testing/raised_message.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::bodyBytes;
using agent_test::bodyJson;
using agent_test::failure;
using agent_test::queryPairs;
using agent_test::rawReply;
using agent_test::reply;
using agent_test::tail;
using testing::CloudStandin;
using testing::raisedMessage;

using Pairs = std::vector<std::pair<std::string, std::string>>;

const char kCreatePath[] = "/umbrixa-proxy/restore/v1/stream";
const char kStreamPath[] = "/umbrixa/restore/v1/stream";
const char kFdPath[] = "/umbrixa/restore/v1/stream/fd";
const char kBlocksPath[] = "/umbrixa/restore/v1/stream/blocks";
const char kProgressPath[] = "/umbrixa-proxy/restore/internal/v1/stream/progress";
const char kBucketPath[] = "/umbrixa/restore/v1/stream/bucket_data";

std::string pattern(uint64_t start, uint64_t end) {
  std::string bytes;
  for (uint64_t i = start; i < end; ++i) bytes += static_cast<char>(i % 251);
  return bytes;
}

Json::Value tokenReply(const std::string& headerName) {
  Json::Value rule = reply("POST", kCreatePath, 200, Json::Value(Json::objectValue));
  Json::Value header(Json::arrayValue);
  header.append(headerName);
  header.append("rt_scripted");
  rule["headers"].append(header);
  return rule;
}

class RestoreAgentTest : public AgentTest {
 protected:
  // Backs a file of `size` bytes up on the stand-in so the restore side can open it.
  void backUp(const std::string& path, int64_t size) {
    const AuthInfo base = account();
    KorviBackupAgent::createDedupfile(base, "backup", "tgt-" + path, "id", false, 1);
    AuthInfo auth = base;
    auth.dedupToken = KorviBackupAgent::getDedupToken(base, "tgt-" + path, "id");
    KorviBackupAgent agent(auth);
    agent.close(agent.openForWrite(Path(path), 1, Path(""), std::nullopt, 0, "t", {}, {}), size, {});
    cloud().clearLog();
  }
};

TEST_F(RestoreAgentTest, StreamFileReadOnTheWire) {
  backUp("/restore/me.img", 10000);
  const std::string uuid("\x01\xab", 2);
  const std::string token = KorviRestoreAgent::createRestoreStream(account(), true, uuid, [] { return false; });
  ASSERT_EQ(token.rfind("rt_", 0), 0u);
  AuthInfo stream = account();
  stream.dedupToken = token;
  KorviRestoreAgent agent(stream);
  const auto [fd, size] = agent.open(Path("/restore/me.img"));
  EXPECT_EQ(size, 10000u);
  EXPECT_EQ(agent.getDataSize(fd, 0, 8192), std::make_pair(uint64_t{8192}, uint64_t{0}));
  const std::vector<BlockInfo> blocks = agent.getBlockLocations(fd, 4096, 10000, 16);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].str(), "offset[4096], count[2], type[Data]");
  EXPECT_EQ(agent.read(fd, 250, 260), pattern(250, 260));  // holds bytes 0xfa, 0x00, ...
  EXPECT_EQ(agent.getProgress(fd), 10u);
  EXPECT_EQ(agent.readBucketData("Y2h1bmtz", BucketSeqInfo()), std::string("bucket\0Y2h1bmtz", 15));
  agent.keepAliveStream();
  agent.close(fd);
  KorviRestoreAgent::deleteRestoreStream(stream);

  // The keep-alive line is an error-level line, as it always was.
  EXPECT_NE(logText().find("[ERROR]"), std::string::npos);
  EXPECT_NE(logText().find("[INFO] KorviRestoreAgent::keepAliveStream"), std::string::npos);
  const std::string fdText = std::to_string(fd);
  struct Wire {
    std::string method;
    std::string path;
    Pairs query;
    std::string body;  // compact JSON, or the raw text
  };
  const std::vector<Wire> expected = {
      {"POST", kCreatePath, {}, R"({"local_repo_uuid":"01ab","own_self_cache":true})"},
      {"POST", kFdPath, {}, R"({"path":"/restore/me.img"})"},
      {"GET", "/umbrixa/restore/v1/stream/size", {{"end_offset", "8192"}, {"fd", fdText}, {"offset", "0"}}, ""},
      {"GET",
       kBlocksPath,
       {{"end_offset", "10000"}, {"fd", fdText}, {"max_block_number", "16"}, {"offset", "4096"}},
       ""},
      {"GET", "/umbrixa/restore/v1/stream/data", {{"end_offset", "260"}, {"fd", fdText}, {"offset", "250"}}, ""},
      {"GET", kProgressPath, {{"fds", fdText}}, ""},
      {"POST", kBucketPath, {}, R"({"chunk_maps":"Y2h1bmtz"})"},
      {"GET", "/umbrixa/restore/v1/stream/keep_alive", {}, ""},
      {"DELETE", kFdPath, {}, "{\"fd\":" + fdText + "}"},
      {"DELETE", kStreamPath, {}, "null"},
  };
  const Json::Value log = cloud().log();
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json::Value& record = log[static_cast<Json::ArrayIndex>(i)];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(record["method"].asString(), expected[i].method);
    EXPECT_EQ(record["path"].asString(), expected[i].path);
    EXPECT_EQ(queryPairs(record), expected[i].query);
    EXPECT_EQ(record["body"].asString(), expected[i].body);
    EXPECT_EQ(record["signature"].asString(), "valid");
    EXPECT_EQ(record["status"].asInt(), 200);
    EXPECT_EQ(CloudStandin::header(record, "cookie"), "id=sso-secret-42;");
    EXPECT_EQ(CloudStandin::header(record, "tolv-restorefile-token"), i == 0 ? "" : token);
    EXPECT_EQ(CloudStandin::hasHeader(record, "tolv-restorefile-token"), i != 0);
    const bool json = expected[i].path == kFdPath;
    EXPECT_EQ(CloudStandin::header(record, "Content-Type") == "application/json", json);
  }
}

TEST_F(RestoreAgentTest, CreationWithoutOwnCacheSendsNull) {
  const std::string token = KorviRestoreAgent::createRestoreStream(account(), false, "anything", [] { return false; });
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(onlyRequest(kCreatePath)["body"].asString(), "null");
}

TEST_F(RestoreAgentTest, CancelCheckRunsBeforeEveryAttempt) {
  EXPECT_EQ(tail(raisedMessage<exception::Cancel>(
                [&] { KorviRestoreAgent::createRestoreStream(account(), false, "", [] { return true; }); })),
            "Create restore stream is canceled");
  EXPECT_THROW(KorviRestoreAgent::createRestoreStream(account(), false, "", nullptr), exception::InvalidArgument);
  EXPECT_EQ(cloud().log().size(), 0u);

  cloud().script(failure("POST", kCreatePath, 503, "tolvkit::exception::ServiceUnavailable", 5));
  int asked = 0;
  EXPECT_THROW(KorviRestoreAgent::createRestoreStream(account(0, 5), false, "", [&] { return ++asked == 3; }),
               exception::Cancel);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(requests(kCreatePath).size(), 2u);
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10, 11}));
}

TEST_F(RestoreAgentTest, TokenHeaderInAnyLetterCaseAndNeverMissing) {
  for (const char* name : {"Tolv-Restorefile-Token", "tolv-restorefile-token", "TOLV-RESTOREFILE-TOKEN"}) {
    cloud().script(tokenReply(name));
    EXPECT_EQ(KorviRestoreAgent::createRestoreStream(account(), false, "", [] { return false; }), "rt_scripted")
        << name;
  }
  cloud().script(reply("POST", kCreatePath, 200, Json::Value(Json::objectValue)));
  EXPECT_EQ(tail(raisedMessage<exception::Exception>(
                [&] { KorviRestoreAgent::createRestoreStream(account(), false, "", [] { return false; }); })),
            "restore stream created without token");
}

TEST_F(RestoreAgentTest, ReplyShapes) {
  KorviRestoreAgent agent(account());
  struct Blocks {
    const char* body;
    size_t count;
    const char* error;
  };
  for (const Blocks& c : {Blocks{"[]", 0, nullptr}, Blocks{R"([{"offset":4096,"chunk_count":2}])", 1, nullptr},
                          Blocks{"{}", 0, "invalid json string: {}"}, Blocks{"", 0, "invalid json string: "}}) {
    cloud().script(rawReply("GET", kBlocksPath, 200, c.body));
    if (c.error == nullptr) {
      const std::vector<BlockInfo> blocks = agent.getBlockLocations(1, 0, 1, 1);
      ASSERT_EQ(blocks.size(), c.count);
      if (c.count == 1) {
        EXPECT_EQ(blocks[0].str(), "offset[4096], count[2], type[Data]");
      }
    } else {
      EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { agent.getBlockLocations(1, 0, 1, 1); })), c.error);
    }
  }
  struct Progress {
    const char* body;
    const char* error;
  };
  for (const Progress& c :
       {Progress{R"({"fd":5})", R"(invalid json array: {"fd":5})"}, Progress{"[]", "Invalid retJson size[0]"},
        Progress{R"([{"fd":5},{"fd":5}])", "Invalid retJson size[2]"},
        Progress{R"([{"fd":7,"read_size":1}])", "return fd[7] not match [5]"}}) {
    cloud().script(rawReply("GET", kProgressPath, 200, c.body));
    EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { agent.getProgress(5); })), c.error) << c.body;
  }
  EXPECT_EQ((BlockInfo{true, 0, 16}).str(), "offset[0], count[16], type[Zero]");

  cloud().script(rawReply("POST", kFdPath, 200, "{}"));
  EXPECT_EQ(agent.open(Path("/x")), std::make_pair(0, uint64_t{0}));
}

TEST_F(RestoreAgentTest, BucketDataCarriesTheSequenceAndLogsFailures) {
  KorviRestoreAgent agent(account());
  BucketSeqInfo seq;
  seq.availBucketId = 4;
  seq.streamId = 2;
  seq.seqId = 9;
  const std::string bytes("\x00\x7f\x10", 3);  // scripted bodies travel as text
  cloud().script(rawReply("POST", kBucketPath, 200, bytes));
  EXPECT_EQ(agent.readBucketData("maps", seq), bytes);
  const Json::Value sent = bodyJson(onlyRequest(kBucketPath));
  EXPECT_EQ(fmt::to_string(sent),
            R"({"bucket_seq_info":{"avail_bucket_id":4,"seq_id":9,"stream_id":2},"chunk_maps":"maps"})");
  EXPECT_NE(logText().find("KorviRestoreAgent::readBucketData, elapse_milliseconds["), std::string::npos);

  cloud().script(failure("POST", kBucketPath, 404, "tolvkit::exception::NotFound"));
  EXPECT_THROW(agent.readBucketData("maps", seq), exception::NotFound);
  const std::string log = logText();
  EXPECT_NE(log.find("failed to KorviRestoreAgent::readBucketData, account[acct-1], dedupToken[<dedu...(13)>] "
                     "chunkMaps[maps] avail_bucket[" +
                     seq.str() + "], exception[tolvkit::exception::NotFound]"),
            std::string::npos);
}

TEST_F(RestoreAgentTest, EmptyTokenAndSecretsInLogs) {
  AuthInfo auth = account();
  auth.dedupToken.clear();
  KorviRestoreAgent agent(auth);
  const std::vector<std::function<void()>> calls = {
      [&] { agent.open(Path("/x")); },
      [&] { agent.getDataSize(1, 0, 1); },
      [&] { agent.getBlockLocations(1, 0, 1, 1); },
      [&] { agent.read(1, 0, 1); },
      [&] { agent.getProgress(1); },
      [&] { agent.close(1); },
      [&] { agent.readBucketData("", {}); },
      [&] { agent.keepAliveStream(); },
  };
  for (const auto& call : calls) EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>(call)), "dedupToken empty");
  EXPECT_EQ(cloud().log().size(), 0u);
  KorviRestoreAgent::deleteRestoreStream(auth);  // not checked
  EXPECT_EQ(CloudStandin::header(onlyRequest(kStreamPath), "tolv-restorefile-token"), "");

  KorviRestoreAgent::createRestoreStream(account(), false, "", [] { return false; });
  const std::string log = logText();
  EXPECT_NE(log.find("KorviRestoreAgent::open account[acct-1] dedupToken[<...(0)>] path[/x]"), std::string::npos);
  EXPECT_NE(log.find("KorviRestoreAgent::deleteRestoreStream account[acct-1], dedupToken[<...(0)>] private[<----...(" +
                     std::to_string(account().privateKey.size()) + ")>] sso[<sso-...(13)>]"),
            std::string::npos);
  EXPECT_NE(log.find("KorviRestoreAgent::deleteRestoreStream [acct-1]"), std::string::npos);
  EXPECT_NE(log.find("KorviRestoreAgent::createRestoreStream account[acct-1], dedupToken[<dedu...(13)>] "
                     "private[<----...("),
            std::string::npos);
  for (const std::string& secret :
       {std::string("sso-secret-42"), std::string("dedup-token-7"), std::string("PRIVATE KEY")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tolvkit
