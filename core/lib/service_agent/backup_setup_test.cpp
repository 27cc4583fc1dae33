// Task and stream set-up calls of the backup agent against the cloud stand-in.
#include <limits>
#include <map>

#include <tolvkit/exception/classes.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/restclient/connection.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::bodyJson;
using agent_test::failure;
using agent_test::memberTypes;
using agent_test::queryPairs;
using agent_test::rawReply;
using agent_test::reply;
using agent_test::tail;
using testing::CloudStandin;
using testing::raisedMessage;

using Types = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const char kConnectPath[] = "/umbrixa/backup/v1/task/connection";
const char kStreamPath[] = "/umbrixa/backup/v1/stream";

class BackupSetupTest : public AgentTest {
 protected:
  // A task on the stand-in and an account carrying its token.
  AuthInfo taskAccount(const std::string& target) {
    const AuthInfo base = account(0, 2);
    KorviBackupAgent::createDedupfile(base, "backup", target, "ident-" + target, true, 3600);
    AuthInfo auth = base;
    auth.dedupToken = KorviBackupAgent::getDedupToken(base, target, "ident-" + target);
    return auth;
  }

  ConnectServerInfo connectWith(const std::string& replyJson) {
    cloud().script(reply("POST", kConnectPath, 200, fmt::to_json(replyJson)));
    KorviBackupAgent agent(account());
    return agent.connectServer("u", "k", {}, KorviCommandInfo(1, false));
  }
};

TEST_F(BackupSetupTest, TaskAndStreamLifeOnTheWire) {
  const AuthInfo auth = taskAccount("tgt-life");
  ASSERT_FALSE(auth.dedupToken.empty());
  KorviBackupAgent agent(auth);
  CapabilitiesCheckInfo capabilities{{"cap_compact", "cap_resume"}, {"srv_a"}};
  agent.checkAgentCapabilities(capabilities);
  EXPECT_EQ(agent.resumeTask(), std::make_pair(std::string("tgt-life"), std::string("ident-tgt-life")));
  const ConnectServerInfo connected = agent.connectServer(
      std::string("\x01\xab\x00\xff", 4), std::string("\x00\x01\x02", 3), capabilities, KorviCommandInfo(41, false));
  EXPECT_EQ(connected.swiftThreadNum, 4u);
  EXPECT_EQ(connected.enabledCapabilities, capabilities.agentCapabilities);
  const CreateStreamInfo stream = agent.createStream(std::string("\x01\xab", 2), 9, KorviCommandInfo(42, true));
  EXPECT_EQ(stream.lastCommandId, 42u);
  KorviBackupAgent::deleteStream(auth);

  struct Wire {
    std::string method;
    std::string path;
    Pairs query;
    Types body;
    std::vector<std::string> headers;  // beyond the identity and retry headers
  };
  const std::vector<Wire> expected = {
      {"POST",
       "/umbrixa-proxy/backup/internal/v1/task",
       {},
       {{"action", "string"},
        {"begin_callback", "object"},
        {"disconnect_callback", "object"},
        {"timeout", "int"},
        {"target_id", "string"},
        {"identifier", "string"},
        {"update_quota", "string"}},
       {"Content-Type"}},
      {"GET",
       "/umbrixa-proxy/backup/v1/task/token",
       {{"identifier", "ident-tgt-life"}, {"target_id", "tgt-life"}},
       {},
       {"Content-Type"}},
      {"POST", "/umbrixa-proxy/backup/v1/task/capabilities", {}, {{"capabilities_check_info", "object"}}, {}},
      {"POST", "/umbrixa/backup/v1/task/resume", {}, {}, {"Tolv-Createfile-Token"}},
      {"POST",
       kConnectPath,
       {},
       {{"local_repo_uuid", "string"}, {"enc_data_key", "string"}, {"capabilities_check_info", "object"}},
       {"Tolv-Createfile-Token", "Umbrixa-Command-Id", "Umbrixa-Is-Resume"}},
      {"POST",
       kStreamPath,
       {},
       {{"local_repo_uuid", "string"}, {"data_key_id", "int"}},
       {"Tolv-Createfile-Token", "Umbrixa-Command-Id", "Umbrixa-Is-Resume"}},
      {"DELETE", kStreamPath, {{"stream", auth.dedupToken}}, {}, {"Tolv-Createfile-Token"}},
  };
  const Json::Value log = cloud().log();
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json::Value& record = log[static_cast<Json::ArrayIndex>(i)];
    const Wire& wire = expected[i];
    SCOPED_TRACE(wire.path);
    EXPECT_EQ(record["method"].asString(), wire.method);
    EXPECT_EQ(record["path"].asString(), wire.path);
    EXPECT_EQ(queryPairs(record), wire.query);
    EXPECT_EQ(record["signature"].asString(), "valid");
    EXPECT_EQ(record["status"].asInt(), 200);
    if (!wire.body.empty()) {
      EXPECT_EQ(memberTypes(bodyJson(record)), wire.body);
    }
    for (const std::string& header : wire.headers) EXPECT_TRUE(CloudStandin::hasHeader(record, header)) << header;
    EXPECT_FALSE(CloudStandin::header(record, "Umbrixa-Transaction-Id").empty());
    EXPECT_EQ(CloudStandin::header(record, "Umbrixa-Retry-Count"), "0");
    EXPECT_EQ(CloudStandin::header(record, "account"), "acct-1");
  }
  // Details the types do not show.
  const Json::Value task = bodyJson(log[0]);
  EXPECT_EQ(task["update_quota"], "true");
  EXPECT_EQ(task["timeout"].asUInt64(), 3600u);
  EXPECT_EQ(fmt::to_string(task["begin_callback"]),
            R"({"method":"GET","param":{"patch":1},"url":"http://localhost:9900/umbrixa/backup/internal/version"})");
  EXPECT_EQ(task["begin_callback"], task["disconnect_callback"]);
  EXPECT_EQ(CloudStandin::header(log[1], "Content-Type"), "application/json");
  EXPECT_EQ(log[1]["body_length"].asInt(), 0);
  EXPECT_EQ(fmt::to_string(bodyJson(log[2])),
            R"({"capabilities_check_info":{"agent_capabilities":["cap_compact","cap_resume"],)"
            R"("required_server_capabilities":["srv_a"]}})");
  EXPECT_EQ(log[3]["body"].asString(), "null");
  const Json::Value connect = bodyJson(log[4]);
  EXPECT_EQ(connect["local_repo_uuid"], "01ab00ff");
  EXPECT_EQ(connect["enc_data_key"], "AAEC");
  EXPECT_EQ(CloudStandin::header(log[4], "Umbrixa-Command-Id"), "41");
  EXPECT_EQ(CloudStandin::header(log[4], "Umbrixa-Is-Resume"), "false");
  EXPECT_NE(CloudStandin::header(log[4], "Content-Type"), "application/json");  // libcurl's form default only
  EXPECT_EQ(fmt::to_string(bodyJson(log[5])), R"({"data_key_id":9,"local_repo_uuid":"01ab"})");
  EXPECT_EQ(CloudStandin::header(log[5], "Umbrixa-Is-Resume"), "true");
  EXPECT_EQ(log[6]["body_length"].asInt(), 0);
}

TEST_F(BackupSetupTest, TaskTokenWaitsTheServersRetrySleepTime) {
  Json::Value params;
  params["retry_sleep_time"] = 3;
  for (const char* path : {"/umbrixa-proxy/backup/v1/task/token", "/umbrixa-proxy/backup/internal/v1/task/token"}) {
    cloud().script(failure("GET", path, 503, "tolvkit::exception::ServiceUnavailable", 1, params));
    cloud().script(reply("GET", path, 200, fmt::to_json(R"({"other":1})")));
  }
  EXPECT_EQ(KorviBackupAgent::getDedupToken(account(), "t", "i"), "");
  EXPECT_EQ(KorviBackupAgent::getDedupTokenInternal(account(8), "t", "i"), "");
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{3, 3}));
  const std::vector<Json::Value> internal = requests("/umbrixa-proxy/backup/internal/v1/task/token");
  ASSERT_EQ(internal.size(), 2u);
  EXPECT_FALSE(CloudStandin::hasHeader(internal[0], "x-korvi-authorization"));
  EXPECT_EQ(CloudStandin::header(internal[0], "cookie"), "");
}

TEST_F(BackupSetupTest, ListTargetIsUnsignedAndReadsOnlyArrays) {
  cloud().script(rawReply("GET", "/umbrixa/backup/internal/v1/storage/target", 200,
                          R"([{"container_name":"c","id":"t1","project_id":"p","used_bytes":12},{"id":"t2"}])"));
  const std::vector<Target> targets = KorviBackupAgent::listTarget(account());
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].containerName, "c");
  EXPECT_EQ(targets[0].usedBytes, 12u);
  EXPECT_EQ(targets[1].id, "t2");
  EXPECT_EQ(targets[1].usedBytes, 0u);
  EXPECT_EQ(requests("/umbrixa/backup/internal/v1/storage/target")[0]["signature"].asString(), "absent");
  for (const char* body : {"{\"id\":\"t\"}", "", "null"}) {
    cloud().script(rawReply("GET", "/umbrixa/backup/internal/v1/storage/target", 200, body));
    EXPECT_TRUE(KorviBackupAgent::listTarget(account()).empty()) << body;
  }
}

TEST_F(BackupSetupTest, CapabilityCheckForgivesOnlyAnOldService) {
  const char* path = "/umbrixa-proxy/backup/v1/task/capabilities";
  KorviBackupAgent agent(account());
  cloud().script(failure("POST", path, 400, "tolvkit::exception::server::APIVersionNotSupport"));
  EXPECT_NO_THROW(agent.checkAgentCapabilities({}));
  EXPECT_EQ(fmt::to_string(bodyJson(onlyRequest(path))),
            R"({"capabilities_check_info":{"agent_capabilities":[],"required_server_capabilities":[]}})");
  cloud().script(failure("POST", path, 400, "tolvkit::exception::server::ServerCapabilitiesNotSupported"));
  EXPECT_THROW(agent.checkAgentCapabilities({}), exception::server::ServerCapabilitiesNotSupported);
}

TEST_F(BackupSetupTest, ResumeTaskNeedsBothMembers) {
  cloud().script(reply("POST", "/umbrixa/backup/v1/task/resume", 200, fmt::to_json(R"({"target_id":"t"})")));
  AuthInfo auth = account();
  auth.dedupToken.clear();  // not checked
  KorviBackupAgent agent(auth);
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { agent.resumeTask(); })),
            R"(parse json[{"target_id":"t"}] failed, no member [identifier])");
  EXPECT_EQ(CloudStandin::header(onlyRequest("/umbrixa/backup/v1/task/resume"), "Tolv-Createfile-Token"), "");
}

TEST_F(BackupSetupTest, ConnectServerReadsTheReply) {
  const ConnectServerInfo info = connectWith(
      R"({"swift_thread_num":3,"last_commit_info":[{"stream_id":3,"commit_id":7},{"stream_id":3,"commit_id":9},)"
      R"({"stream_id":255,"commit_id":1}]})");
  EXPECT_EQ(info.sessionId, 0u);
  EXPECT_EQ(info.dataKeyId, 0u);
  EXPECT_EQ(info.lastCommitIds, (std::map<uint8_t, uint64_t>{{3, 7}, {255, 1}}));
  EXPECT_TRUE(info.enabledCapabilities.empty());

  const ConnectServerInfo full =
      connectWith(R"({"session_id":5,"swift_thread_num":1,"data_key_id":6,"last_commit_info":[],)"
                  R"("enabled_capabilities":["a",null,3,true]})");
  EXPECT_EQ(full.sessionId, 5u);
  EXPECT_EQ(full.dataKeyId, 6u);
  EXPECT_EQ(full.enabledCapabilities, (std::vector<std::string>{"a", "", "3", "true"}));
}

TEST_F(BackupSetupTest, ConnectServerRefusesBadReplies) {
  struct Case {
    const char* reply;
    std::string (*raise)(const std::function<void()>&);
    const char* message;
  };
  const auto base = [](const std::function<void()>& f) { return raisedMessage<exception::Exception>(f); };
  const auto invalid = [](const std::function<void()>& f) { return raisedMessage<exception::InvalidArgument>(f); };
  const Case cases[] = {
      {R"({"last_commit_info":[]})", base, "Invalid thread number"},
      {R"({"swift_thread_num":0,"last_commit_info":[]})", base, "Invalid thread number"},
      {R"({"swift_thread_num":1})", invalid,
       R"(parse json[{"swift_thread_num":1}] failed, no member [last_commit_info])"},
      {R"({"swift_thread_num":1,"last_commit_info":{}})", invalid,
       R"(parse json[{}] failed, member is not array [last_commit_info])"},
      {R"({"swift_thread_num":1,"last_commit_info":[{"stream_id":259,"commit_id":1}]})", base,
       R"(invalid stream_id[259] from connectServer[{"commit_id":1,"stream_id":259}])"},
      {R"({"swift_thread_num":1,"last_commit_info":[],"enabled_capabilities":"cap_compact"})", base,
       "Invalid enabled_capabilities format"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail(c.raise([&] { connectWith(c.reply); })), c.message) << c.reply;
  }
}

TEST_F(BackupSetupTest, ConnectServerLeavesNoTimeoutBehind) {
  struct Probe : KorviBackupAgent {
    using KorviBackupAgent::KorviBackupAgent;
    int timeout() { return connection().GetInfo().timeout; }
    void setTimeout(int seconds) { connection().SetTimeout(seconds); }
  };
  Probe agent(account(0, 0));
  agent.setTimeout(33);
  cloud().script(failure("POST", kConnectPath, 400, "tolvkit::exception::BadRequest"));
  EXPECT_THROW(agent.connectServer("u", "k", {}, {}), exception::BadRequest);
  EXPECT_EQ(agent.timeout(), 0);
}

TEST_F(BackupSetupTest, CreateStreamReadsTheReply) {
  struct Case {
    const char* reply;
    bool resume;
    int streamId;
    uint64_t lastCommand;
    const char* error;  // NoRetryException / Exception text, or nullptr
  };
  const uint64_t all = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {R"({"stream_id":2,"avail_bucket_id":5,"sequence_id":6,"last_command_id":8})", false, 2, all, nullptr},
      {R"({"stream_id":2,"last_command_id":8})", true, 2, 8, nullptr},
      {R"({"avail_bucket_id":5})", false, 0, all, nullptr},
      {R"({"stream_id":255})", false, 255, all, nullptr},
      {R"({"stream_id":2})", true, 0, 0, "should contain last_command_id if resume is true"},
      {R"({"stream_id":256})", false, 0, 0, R"(invalid stream_id[256] from createStream[{"stream_id":256}])"},
  };
  KorviBackupAgent agent(account());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    cloud().script(reply("POST", kStreamPath, 200, fmt::to_json(c.reply)));
    const KorviCommandInfo command(3, c.resume);
    if (c.error == nullptr) {
      const CreateStreamInfo info = agent.createStream("u", 1, command);
      EXPECT_EQ(info.streamId, c.streamId);
      EXPECT_EQ(info.lastCommandId, c.lastCommand);
    } else if (c.resume) {
      EXPECT_EQ(tail(raisedMessage<exception::NoRetryException>([&] { agent.createStream("u", 1, command); })),
                c.error);
    } else {
      EXPECT_EQ(tail(raisedMessage<exception::Exception>([&] { agent.createStream("u", 1, command); })), c.error);
    }
  }
  const CreateStreamInfo full = [&] {
    cloud().script(
        reply("POST", kStreamPath, 200, fmt::to_json(R"({"stream_id":1,"avail_bucket_id":5,"sequence_id":6})")));
    return agent.createStream("u", 1, {});
  }();
  EXPECT_EQ(full.availBucketId, 5u);
  EXPECT_EQ(full.sequenceId, 6u);
}

// The next backup's stream on a slot starts at the bucket id the slot's last checkpoint acknowledged.
TEST_F(BackupSetupTest, AStreamSlotGoesOnFromItsLastCheckpoint) {
  const AuthInfo first = taskAccount("tgt-first");
  const CreateStreamInfo fresh = KorviBackupAgent(first).createStream("u", 1, KorviCommandInfo(1, false));
  EXPECT_EQ(fresh.availBucketId, 1u);
  const std::map<uint8_t, uint64_t> committed = KorviBackupAgent(first).checkpoint({fresh.streamId}, 2);
  ASSERT_EQ(committed.count(fresh.streamId), 1u);
  KorviBackupAgent::deleteStream(first);

  const AuthInfo second = taskAccount("tgt-second");
  const CreateStreamInfo next = KorviBackupAgent(second).createStream("u", 1, KorviCommandInfo(1, false));
  EXPECT_EQ(next.streamId, fresh.streamId);
  EXPECT_EQ(next.availBucketId, committed.at(fresh.streamId));
}

TEST_F(BackupSetupTest, EmptyTokenRefusedAfterTheLogLineAndTokensNeverLogged) {
  AuthInfo empty = account();
  empty.dedupToken.clear();
  KorviBackupAgent agent(empty);
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { agent.connectServer("u", "k", {}, {}); })),
            "dedupToken empty");
  EXPECT_EQ(tail(raisedMessage<exception::InvalidArgument>([&] { agent.createStream("u", 1, {}); })),
            "dedupToken empty");
  EXPECT_EQ(cloud().log().size(), 0u);
  // deleteStream does not check.
  KorviBackupAgent::deleteStream(empty);
  const Json::Value deleted = onlyRequest(kStreamPath);
  EXPECT_EQ(deleted["query"].asString(), "stream=");
  EXPECT_TRUE(CloudStandin::hasHeader(deleted, "Tolv-Createfile-Token"));
  EXPECT_EQ(CloudStandin::header(deleted, "Tolv-Createfile-Token"), "");

  cloud().script(reply("POST", kConnectPath, 200, fmt::to_json(R"({"swift_thread_num":1,"last_commit_info":[]})")));
  cloud().script(reply("POST", kStreamPath, 200, fmt::to_json(R"({"stream_id":1})")));
  KorviBackupAgent withToken(account());
  withToken.connectServer("u", "k", {}, KorviCommandInfo(7, true));
  withToken.createStream(std::string("\x01\xab", 2), 9, KorviCommandInfo(7, false));
  const std::string log = logText();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("connectServer account[acct-1], dedupToken[<...(0)>], cmdInfo[cmdId[0], isResume[0]]"),
            std::string::npos);
  EXPECT_NE(log.find("connectServer account[acct-1], dedupToken[<dedu...(13)>], cmdInfo[cmdId[7], isResume[1]]"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO]"), std::string::npos);
  EXPECT_NE(log.find("createStream account[acct-1], dedupToken[<dedu...(13)>], crypto key id[9], "
                     "local repo uuid[01ab], "
                     "uuid len[4], localRepoUUID len[2], cmdInfo[cmdId[7], isResume[0]]"),
            std::string::npos);
  EXPECT_EQ(log.find("dedup-token-7"), std::string::npos);
}

}  // namespace
}  // namespace tolvkit
