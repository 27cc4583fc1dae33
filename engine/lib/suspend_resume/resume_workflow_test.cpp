// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
// Resume, removal and replay over real HTTP against the cloud stand-in's stateful backup
// task, and the recorder driving them when the service loses what it had not committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/records/charge_info.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/suspend_resume/resume_workflow.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/testing/key_standin.h>

namespace DedupEngine::SuspendResume {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::KorviBackupAgent;
using tolvkit::KorviCommandInfo;
using tolvkit::testing::CloudStandin;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kNoCommand = std::numeric_limits<uint64_t>::max();
constexpr char kStreamPath[] = "/umbrixa/backup/v1/stream";
constexpr char kFilePath[] = "/umbrixa/backup/v1/stream/file";
constexpr char kTokenPath[] = "/umbrixa-proxy/backup/v1/task/token";

// An exception text without its "[pid]file:line " prefix, and with the check's source
// line (the number in "(...)") left out.
std::string tailWithoutLine(const std::string& message) {
  std::string text = message.substr(message.find(' ') + 1);
  const size_t open = text.find("](");
  if (open != std::string::npos) text.erase(open + 2, text.find(')', open) - open - 2);
  return text;
}

Json::Value json(const std::string& text) { return tolvkit::fmt::to_json(text); }
std::string b64(const std::string& bytes) { return tolvkit::toBase64(bytes, tolvkit::Base64Mode::Standard); }

std::vector<std::pair<uint64_t, std::string>> journal(KorviCommandHistoryFile& history) {
  std::unique_ptr<KorviCommandHistoryIterator> iterator = history.beginIterate();
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& [id, record] : KorviCommandHistoryIterator::listAll(*iterator)) {
    out.emplace_back(id, record.name + (tolvkit::fmt::is_member(record.params, "charge_infos")
                                            ? " " + tolvkit::fmt::to_string(record.params["charge_infos"])
                                            : ""));
  }
  return out;
}

// Sends the stream's commands through the agent as the pipeline does and returns the
// records it journals.
class StreamCommands {
 public:
  explicit StreamCommands(const tolvkit::AuthInfo& account) : agent_(account) {}

  CommandRecord createStream(uint64_t id) {
    const std::string uuid("\x01\x02\x03\x04", 4);
    const tolvkit::CreateStreamInfo info = agent_.createStream(uuid, 1, KorviCommandInfo(id, false));
    Json::Value params;
    params["repo_uuid"] = b64(uuid);
    params["crypto_key_id"] = 1;
    Json::Value response;
    response["stream_id"] = info.streamId;
    response["avail_bucket_id"] = Json::UInt64(info.availBucketId);
    response["sequence_id"] = Json::UInt64(info.sequenceId);
    streamId = info.streamId;
    return CommandRecord("createStream", params, response);
  }

  CommandRecord open(uint64_t id, const std::string& path) {
    Json::Value params;
    params["destination_relpath"] = path;
    params["source_relpath"] = "";
    params["target_id"] = "tgt";
    params["hot_id"] = 3;
    params["extra_flag"] = 0;
    fileId = agent_.openForWrite(tolvkit::Path(path), 3, tolvkit::Path(""), std::nullopt, 0, "tgt",
                                 KorviCommandInfo(id, false), {});
    Json::Value response;
    response["file_id"] = Json::UInt64(fileId);
    return CommandRecord("openForWrite", params, response);
  }

  CommandRecord dedupQuery(uint64_t id) {
    const std::string data("\x00\x01\x02", 3);
    agent_.dedupQuery(fileId, data.data(), data.size(), KorviCommandInfo(id, false));
    Json::Value params;
    params["file_id"] = Json::UInt64(fileId);
    params["data"] = b64(data);
    return CommandRecord("dedupQuery", params, Json::Value());
  }

  CommandRecord writeUpdate(uint64_t id, const Json::Value& charges) {
    Json::Value params;
    params["file_id"] = Json::UInt64(fileId);
    params["upload_size"] = 4096;
    params["compress_size"] = 100;
    params["compositions"] = "c2Vn";
    params["charge_info_list"] = charges;
    const uint64_t bucket = agent_.writeUpdate(fileId, "c2Vn", 4096, 100, tolvkit::ChargeInfo::toVector(charges),
                                               KorviCommandInfo(id, false));
    Json::Value response;
    response["bucket_id"] = Json::UInt64(bucket);
    return CommandRecord("writeUpdate", params, response);
  }

  CommandRecord close(uint64_t id) {
    agent_.close(fileId, 8192, KorviCommandInfo(id, false));
    Json::Value params;
    params["file_id"] = Json::UInt64(fileId);
    params["file_size"] = 8192;
    return CommandRecord("close", params, Json::Value());
  }

  CommandRecord checkpoint(uint64_t id) {
    agent_.checkpoint({streamId}, id);
    return CommandRecord("checkpoint", Json::Value(), Json::Value());
  }

  CommandRecord connect(uint64_t id, KorviSuspendResume& recorder) {
    const tolvkit::ConnectServerInfo info =
        agent_.connectServer("repo-uuid", "crypto-key", tolvkit::CapabilitiesConfig::GetCapabilitiesCheckInfo(),
                             KorviCommandInfo(id, false));
    recorder.setIsEnableRequestCache(true);
    Json::Value params;
    params["repo_uuid"] = "repo-uuid";
    params["crypto_key"] = "crypto-key";
    Json::Value response;
    response["session_id"] = Json::UInt64(info.sessionId);
    response["swift_thread_count"] = Json::UInt64(info.swiftThreadNum);
    response["crypto_key_id"] = Json::UInt64(info.dataKeyId);
    return CommandRecord("connectServer", params, response);
  }

  uint8_t streamId = 0;
  uint64_t fileId = 0;

 private:
  KorviBackupAgent agent_;
};

class ResumeWorkflowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = &DedupEngine::testing::standinSigningKeys();
    Json::Value settings;
    settings["backup_task_journal"] = true;
    cloud_ = DedupEngine::testing::startSignedStandin(settings).release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("engine.log"), dir_.file("levels"), "", 10,
                                 Logger::THREAD_SAFE),
              0);
    std::filesystem::create_directories(getBackupTempDirPath(root()).posix_str());
    std::filesystem::create_directories(Repository::getRepoPath(root()).posix_str());
    RepoCommitIds ids{};
    saveRepoInfo(ids, std::nullopt, Repository::getRepoPath(root()));
  }
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  tolvkit::Path root() const { return dir_.file("repo"); }

  // An account of a new task on its own target (`maxRetry`: the agent's own retries).
  tolvkit::AuthInfo taskAccount(const std::string& target, int maxRetry = 2) {
    const tolvkit::AuthInfo base("acct-1", keys_->first, "sso-secret", "", 0, maxRetry);
    KorviBackupAgent::createDedupfile(base, "backup", target, "ident-" + target, true, 3600);
    tolvkit::AuthInfo account = base;
    account.dedupToken = KorviBackupAgent::getDedupToken(base, target, "ident-" + target);
    cloud_->clearLog();
    return account;
  }

  // The stand-in's commands applied for a task: (command id, name).
  static std::vector<std::pair<uint64_t, std::string>> applied(const tolvkit::AuthInfo& account) {
    std::vector<std::pair<uint64_t, std::string>> out;
    const Json::Value tasks = cloud_->control("GET", "backup_task");
    for (const Json::Value& entry : tasks[account.dedupToken]["applied"]) {
      out.emplace_back(entry["command_id"].asUInt64(), entry["name"].asString());
    }
    return out;
  }

  // (method, path without the file id, command id, resume) of the stream requests logged.
  static std::vector<std::string> streamRequests() {
    std::vector<std::string> out;
    for (const Json::Value& record : cloud_->log()) {
      std::string path = record["path"].asString();
      if (path.rfind(kStreamPath, 0) != 0) continue;
      if (path.rfind(std::string(kFilePath) + "/", 0) == 0) {
        const size_t end = path.find('/', std::string(kFilePath).size() + 1);
        path = "file/<id>" + (end == std::string::npos ? "" : path.substr(end));
      } else {
        path = path.substr(std::string(kStreamPath).size());
      }
      out.push_back(record["method"].asString() + " " + path + " " +
                    CloudStandin::header(record, "Umbrixa-Command-Id") + " " +
                    CloudStandin::header(record, "Umbrixa-Is-Resume"));
    }
    return out;
  }

  static Json::Value streamReply(uint64_t streamId, uint64_t sequenceId, uint64_t lastCommand) {
    Json::Value rule;
    rule["method"] = "POST";
    rule["path"] = kStreamPath;
    rule["status"] = 200;
    rule["json"]["stream_id"] = Json::UInt64(streamId);
    rule["json"]["avail_bucket_id"] = 1;
    rule["json"]["sequence_id"] = Json::UInt64(sequenceId);
    rule["json"]["last_command_id"] = Json::UInt64(lastCommand);
    return rule;
  }

  static inline const std::pair<std::string, std::string>* keys_ = nullptr;
  static inline CloudStandin* cloud_ = nullptr;
  tolvkit::testing::RecordingTimeSource clock_{::time(nullptr)};
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
};

// The history of the removal and replay cases, sent for real so the stand-in knows its files:
// [createStream 1, openForWrite 2, writeUpdate 3 (two ranges), dedupQuery 4, close 5,
//  openForWrite 6, writeUpdate 7 (one range)].
void sendHistory(StreamCommands& send, KorviCommandHistoryFile& history) {
  history.add(1, send.createStream(1));
  history.add(2, send.open(2, "/vol/a.img"));
  history.add(3, send.writeUpdate(3, json(R"([{"offset":0,"charge_type":1},{"offset":4096,"charge_type":2}])")));
  history.add(4, send.dedupQuery(4));
  history.add(5, send.close(5));
  history.add(6, send.open(6, "/vol/b.img"));
  history.add(7, send.writeUpdate(7, json(R"([{"offset":8192,"charge_type":1}])")));
}

TEST_F(ResumeWorkflowTest, RemovalKeepsWhatAReplayNeeds) {
  const tolvkit::AuthInfo account = taskAccount("tgt-remove");
  struct Case {
    uint64_t upTo;
    std::vector<std::pair<uint64_t, std::string>> kept;
  };
  const std::vector<Case> cases = {
      {7, {{1, "createStream"}, {6, R"(openForWrite [{"charge_type":1,"offset":8192}])"}}},
      {5, {{1, "createStream"}, {6, "openForWrite"}, {7, "writeUpdate"}}},
      {kNoCommand,
       {{1, "createStream"},
        {2, "openForWrite"},
        {3, "writeUpdate"},
        {4, "dedupQuery"},
        {5, "close"},
        {6, "openForWrite"},
        {7, "writeUpdate"}}},
  };
  for (const Case& c : cases) {
    KorviCommandHistoryFile history(KorviCommandHistoryFile::getPath(root()));
    StreamCommands send(account);
    sendHistory(send, history);
    removeBackupCmds(c.upTo, history);
    EXPECT_EQ(journal(history), c.kept) << c.upTo;
  }

  // A close naming another file than its open fails and leaves the journal as it was.
  KorviCommandHistoryFile history(KorviCommandHistoryFile::getPath(root()));
  const Json::Value none;
  history.add(1, CommandRecord("createStream", json("{}"), json("{}")));
  history.add(2, CommandRecord("openForWrite", json("{}"), json(R"({"file_id":11})")));
  history.add(3, CommandRecord("close", json(R"({"file_id":12,"file_size":1})"), none));
  history.commitToFile();
  const std::string before = tolvkit::testing::readFile(history.getPath().posix_str());
  EXPECT_EQ(tailWithoutLine(raisedMessage<ex::Exception>([&] { removeBackupCmds(3, history); })),
            "impossible that openFileID[11] != closeFileID[12]");
  EXPECT_EQ(tolvkit::testing::readFile(history.getPath().posix_str()), before);
}

TEST_F(ResumeWorkflowTest, ReplaySendsWhatTheServiceLacksAsResumedCommands) {
  const tolvkit::AuthInfo account = taskAccount("tgt-replay");
  KorviCommandHistoryFile history(KorviCommandHistoryFile::getPath(root()));
  StreamCommands send(account);
  sendHistory(send, history);
  const Json::Value stream = cloud_->control("GET", "backup_task")[account.dedupToken]["stream"];
  const uint64_t sequenceId = stream["sequence_id"].asUInt64();
  const uint64_t streamId = stream["stream_id"].asUInt64();
  cloud_->clearLog();

  cloud_->script(streamReply(streamId, sequenceId, 4));
  EXPECT_EQ(
      tailWithoutLine(raisedMessage<ex::Exception>([&] { resumeBackupCommands(account, root(), {}, history, 4); })),
      "invalid command id  [4], last command id[4]");
  EXPECT_EQ(journal(history).size(), 7u);  // nothing removed before the check

  cloud_->clearLog();
  cloud_->script(streamReply(streamId, sequenceId, 4));
  resumeBackupCommands(account, root(), {}, history, 8);
  EXPECT_EQ(journal(history), (std::vector<std::pair<uint64_t, std::string>>{
                                  {1, "createStream"},
                                  {2, R"(openForWrite [{"charge_type":1,"offset":0},{"charge_type":2,"offset":4096}])"},
                                  {5, "close"},
                                  {6, "openForWrite"},
                                  {7, "writeUpdate"}}));
  EXPECT_EQ(streamRequests(), (std::vector<std::string>{"POST  1 true", "POST /file 2 true", "DELETE file/<id> 5 true",
                                                        "POST /file 6 true", "POST file/<id>/data 7 true"}));
  const Json::Value reopened = tolvkit::fmt::to_json(cloud_->requests(kFilePath).at(0)["body"].asString());
  EXPECT_EQ(reopened["resume_charge_info"].size(), 2u);  // the charges of the dropped update

  // A re-created stream with another sequence id stops the replay before anything is sent.
  cloud_->clearLog();
  cloud_->script(streamReply(streamId, sequenceId + 1, kNoCommand));
  EXPECT_EQ(
      tailWithoutLine(raisedMessage<ex::Exception>([&] { resumeBackupCommands(account, root(), {}, history, 8); })),
      "[sequence id](): [" + std::to_string(sequenceId + 1) + "] should be equal to [" + std::to_string(sequenceId) +
          "]");
  EXPECT_EQ(streamRequests(), (std::vector<std::string>{"POST  1 true"}));
}

TEST_F(ResumeWorkflowTest, ResumeTaskConfirmsTheTokenAndRetriesTheTokenRequest) {
  const tolvkit::AuthInfo account = taskAccount("tgt-resume", 0);
  resumeBackupTask(account);
  EXPECT_EQ(cloud_->requests("/umbrixa/backup/v1/task/resume").size(), 1u);
  EXPECT_EQ(cloud_->requests(kTokenPath).size(), 1u);

  // ConnectionLost twice, then the token: waits 10 and 11 s.
  cloud_->script(CloudStandin::exceptionRule(kTokenPath, 500, "tolvkit::exception::server::ConnectionLost", "lost", 2));
  resumeBackupTask(account);
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10, 11}));

  // Another task's token is refused at once, without printing the account's.
  cloud_->clearScript();
  Json::Value other;
  other["method"] = "GET";
  other["path"] = kTokenPath;
  other["status"] = 200;
  other["json"]["token"] = "dt_someone_else";
  cloud_->script(other);
  const std::string refused = raisedMessage<ex::Exception>([&] { resumeBackupTask(account); });
  EXPECT_EQ(tailWithoutLine(refused),
            "[dedupToken](): should be equal to [" + tolvkit::fmt::maskSecret(account.dedupToken) + "]");
  EXPECT_EQ(refused.find(account.dedupToken), std::string::npos);

  // 429 on every token request: the whole series is waited, then the last answer is raised.
  cloud_->clearScript();
  clock_.clearSleeps();
  cloud_->clearLog();
  cloud_->script(
      CloudStandin::exceptionRule(kTokenPath, 429, "tolvkit::exception::server::ServerException", "busy", -1));
  const std::string busy = raisedMessage<ex::server::ServerException>([&] { resumeBackupTask(account); });
  EXPECT_NE(busy.find("busy"), std::string::npos) << busy;
  EXPECT_EQ(cloud_->requests(kTokenPath).size(), 15u);
  EXPECT_EQ(clock_.totalSleptMicros(), 1941ull * 1000000);
}

TEST_F(ResumeWorkflowTest, StreamDeletionResumesTheTaskOnce) {
  const tolvkit::AuthInfo account = taskAccount("tgt-delete");
  cloud_->script(CloudStandin::exceptionRule(kStreamPath, 500, "tolvkit::exception::server::NeedResume", "resume"));
  KorviSuspendResume::JustRetry(account, resumeBackupTask, [&] { KorviBackupAgent::deleteStream(account); });
  std::vector<std::string> calls;
  for (const Json::Value& record : cloud_->log())
    calls.push_back(record["method"].asString() + " " + record["path"].asString());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"DELETE /umbrixa/backup/v1/stream", "POST /umbrixa/backup/v1/task/resume",
                                      "GET /umbrixa-proxy/backup/v1/task/token", "DELETE /umbrixa/backup/v1/stream"}));
}

// One backup through the recorder: connection, stream, a file, a checkpoint, a second file.
// With `lose` the service loses its uncommitted part at the second file's data update.
std::vector<std::pair<uint64_t, std::string>> runBackup(const tolvkit::AuthInfo& account, const tolvkit::Path& root,
                                                        CloudStandin& cloud, bool lose) {
  KorviSuspendResume recorder(root, account, resumeBackupTask, resumeBackupCommands, removeBackupCmds, false);
  StreamCommands send(account);
  recorder.prepareSend([&](uint64_t id) { return send.connect(id, recorder); });
  const std::string& token = account.dedupToken;
  const uint32_t both = ReplayOnResume | RecordCommand;
  recorder.streamCreate(account, [&](uint64_t id) { return send.createStream(id); });
  recorder.streamSend(token, both, [&](uint64_t id) { return send.open(id, "/vol/a.img"); });
  recorder.streamSend(token, both, [&](uint64_t id) { return send.dedupQuery(id); });
  recorder.streamSend(token, both,
                      [&](uint64_t id) { return send.writeUpdate(id, json(R"([{"offset":0,"charge_type":1}])")); });
  recorder.streamSend(token, both, [&](uint64_t id) { return send.close(id); });
  const uint64_t checkpointId =
      recorder.streamSend(token, ReplayOnResume, [&](uint64_t id) { return send.checkpoint(id); });
  recorder.streamCleanCmd(token, checkpointId);
  recorder.streamSend(token, both, [&](uint64_t id) { return send.open(id, "/vol/b.img"); });
  recorder.streamSend(token, both, [&](uint64_t id) { return send.dedupQuery(id); });
  if (lose) {
    Json::Value rule;
    rule["method"] = "POST";
    rule["path_regex"] = "/stream/file/[0-9]+/data$";
    rule["forget_uncommitted"] = true;
    cloud.script(rule);
  }
  recorder.streamSend(token, both,
                      [&](uint64_t id) { return send.writeUpdate(id, json(R"([{"offset":0,"charge_type":2}])")); });
  recorder.streamSend(token, both, [&](uint64_t id) { return send.close(id); });
  const std::string journalText = tolvkit::testing::readFile(KorviCommandHistoryFile::getPath(root).posix_str());
  EXPECT_EQ(journalText.find(token), std::string::npos);
  EXPECT_EQ(journalText.find("crypto-key"), std::string::npos);
  std::vector<std::pair<uint64_t, std::string>> left;
  for (const auto& [id, record] : recorder._getCommands(token).second) left.emplace_back(id, record.name);
  return left;
}

TEST_F(ResumeWorkflowTest, ServiceThatLosesItsUncommittedPartEndsAsAnUninterruptedRun) {
  const tolvkit::AuthInfo plain = taskAccount("tgt-plain");
  const auto plainLeft = runBackup(plain, root(), *cloud_, false);

  const tolvkit::AuthInfo lost = taskAccount("tgt-lost");
  const auto lostLeft = runBackup(lost, root(), *cloud_, true);

  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {1, "createStream"}, {2, "openForWrite"}, {3, "dedupQuery"}, {4, "writeUpdate"}, {5, "close"},
      {6, "checkpoint"},   {7, "openForWrite"}, {8, "dedupQuery"}, {9, "writeUpdate"}, {10, "close"}};
  EXPECT_EQ(applied(plain), expected);
  EXPECT_EQ(applied(lost), expected);
  EXPECT_EQ(lostLeft, plainLeft);
  EXPECT_EQ(lostLeft,
            (std::vector<std::pair<uint64_t, std::string>>{
                {1, "createStream"}, {7, "openForWrite"}, {8, "dedupQuery"}, {9, "writeUpdate"}, {10, "close"}}));
  // The replayed commands went out as resumed ones, in order, after the task was resumed.
  std::vector<std::string> resumed;
  const Json::Value tasks = cloud_->control("GET", "backup_task");
  for (const Json::Value& entry : tasks[lost.dedupToken]["applied"]) {
    if (entry["resume"].asBool())
      resumed.push_back(std::to_string(entry["command_id"].asUInt64()) + " " + entry["name"].asString());
  }
  EXPECT_EQ(resumed, (std::vector<std::string>{"7 openForWrite", "8 dedupQuery"}));
  EXPECT_EQ(cloud_->requests("/umbrixa/backup/v1/task/resume").size(), 1u);
  const std::string logText = tolvkit::testing::readFile(dir_.file("engine.log"));
  EXPECT_EQ(logText.find(lost.dedupToken), std::string::npos);
}

}  // namespace
}  // namespace DedupEngine::SuspendResume
