#include <korvi-ui/testing/backup_service.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>

#include <json/value.h>

#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/testing/image_backup_road.h>
#include <korvi-daemon/utility/json_text.h>

namespace korvi::ui::testing {

namespace {

constexpr const char* kStartPath = "/agent-backup/v1/backup/start";
constexpr const char* kFinishPath = "/agent-backup/v1/backup/finish";
constexpr const char* kResumePath = "/agent-backup/v1/backup/resume";
// The result of the device's latest run, which the daemon asks for when told to.
constexpr const char* kResultPath = "/agent-backup/v1/agent/running-task/result/";
// Running task ids and results of the backups played, by their order.
constexpr uint64_t kFirstTask = 9001;
constexpr uint64_t kFirstResult = 70001;
// A finished backup run among the service's task results.
constexpr int kBackupAction = 1;
// The outcome the daemon reports for a backup that completed.
constexpr int kCompleteStatus = 2;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

BackupService::BackupService(tolvkit::testing::CloudStandin& service, tolvkit::testing::CloudStandin& storage,
                             std::string account, std::string socket, int earlier, int earlierStarted,
                             int earlierCompleted, std::function<void(const Json::Value&)> keep,
                             std::function<void()> beforeTurn)
    : service_(service),
      storage_(storage),
      account_(std::move(account)),
      socket_(std::move(socket)),
      earlier_(earlier),
      earlierStarted_(earlierStarted),
      earlierCompleted_(earlierCompleted),
      answered_(earlierStarted),
      keep_(std::move(keep)),
      beforeTurn_(std::move(beforeTurn)) {
  bytesAtOwnStart_ = uploadedBytes();
  answerStart(0);
  thread_ = std::thread([this] { run(); });
}

BackupService::~BackupService() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

Json::Value BackupService::stopAndRecord() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return record();
}

std::string BackupService::problem() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

uint64_t BackupService::uploadedBytes() const { return korvi::testing::ImageBackupRoad::uploadedBytes(storage_); }

bool BackupService::backUpNow() const {
  DomainIpc::IpcClient client;
  std::string reply;
  return client.connect(socket_) == 0 && client.send(R"({"action": "backup_now"})") == 0 && client.recv(reply) == 0;
}

bool BackupService::limitUploads(int megabitsPerSecond) const {
  return setUploadLimit(uploadLimitSetting(megabitsPerSecond));
}

Json::Value BackupService::uploadLimitSetting(int megabitsPerSecond) {
  Json::Value setting(Json::objectValue);
  setting["bandwidth_type"] = 1;
  setting["bandwidth_rate"] = megabitsPerSecond;
  setting["bandwidth_limit_range"] = false;
  setting["bandwidth_start_time"] = "07:00";
  setting["bandwidth_end_time"] = "23:00";
  return setting;
}

bool BackupService::setUploadLimit(const Json::Value& setting) const {
  Json::Value request(Json::objectValue);
  request["action"] = "set_bandwidth_control";
  request["bandwidth"] = setting;
  DomainIpc::IpcClient client;
  std::string reply;
  if (client.connect(socket_) != 0 || client.send(Helper::toJsonString(request)) != 0 || client.recv(reply) != 0) {
    return false;
  }
  // A stored setting is answered without content, a refusal with an "error".
  Json::Value answer;
  return Helper::parseJsonText(reply, answer) && !(answer.isObject() && answer.isMember("error"));
}

std::optional<bool> BackupService::signedIn() const {
  DomainIpc::IpcClient client;
  std::string reply;
  Json::Value answer;
  // Answered with the account's connection only while the daemon holds a sign-in, else with nothing (null).
  if (client.connect(socket_) != 0 || client.send(R"({"action": "get_connection_info"})") != 0 ||
      client.recv(reply) != 0 || !Helper::parseJsonText(reply, answer) || !(answer.isObject() || answer.isNull()) ||
      (answer.isObject() && answer.isMember("error"))) {
    return std::nullopt;
  }
  return answer.isObject() && answer["connection"].isObject();
}

std::optional<BackupService::SignIn> BackupService::signIn() const {
  const std::optional<bool> held = signedIn();
  if (!held) return std::nullopt;
  if (*held) return SignIn::kHeld;
  DomainIpc::IpcClient client;
  std::string reply;
  Json::Value answer;
  if (client.connect(socket_) != 0 || client.send(R"({"action": "get_status"})") != 0 || client.recv(reply) != 0 ||
      !Helper::parseJsonText(reply, answer) || !answer.isObject() || !answer["status"].isInt()) {
    return std::nullopt;
  }
  return answer["status"].asInt() == SERVICE_STATUS_NOT_CONNECTED ? SignIn::kNone : SignIn::kUnread;
}

Json::Value BackupService::uploadLimit() const {
  DomainIpc::IpcClient client;
  std::string reply;
  Json::Value answer;
  if (client.connect(socket_) != 0 || client.send(R"({"action": "get_bandwidth_control"})") != 0 ||
      client.recv(reply) != 0 || !Helper::parseJsonText(reply, answer) || !answer.isObject() ||
      !answer["client_config"].isObject()) {
    return Json::Value();
  }
  return answer["client_config"];
}

void BackupService::run() {
  while (!stop_) {
    try {
      if (beforeTurn_) beforeTurn_();
      turn();
    } catch (const std::exception& e) {
      const std::lock_guard<std::mutex> lock(mutex_);
      problem_ = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void BackupService::turn() {
  // What the service's log took since the last turn, in one read that goes on from where the last one ended (the
  // stand-in's log keeps its newest requests only), played in arrival order: a backup's start before its finish, so
  // the record never counts a backup ended that it does not count started. A request whose step fails is played
  // again on the next turn.
  const tolvkit::testing::CloudStandin::LogRead read = service_.logSince(seq_);
  for (const Json::Value& request : read.records) {
    play(request);
    seq_ = request["seq"].asUInt64();
  }
  seq_ = read.through;
}

void BackupService::play(const Json::Value& request) {
  admitKeys(request);
  const std::string path = request["path"].asString();
  if (path == kStartPath) {
    const Json::Value body = Helper::fromJsonString(request["body"].asString());
    const int index = started_;
    noteRunStart(earlierStarted_ + index + 1);
    // The rule answers one start: the next start's answer is ready before this one's task is listed.
    answerStart(index + 1);
    listRunning(earlierStarted_ + index, body);
    ++started_;
    changed();
  } else if (path == kResumePath) {
    relistResumed(Helper::fromJsonString(request["body"].asString()));
    ++resumedCount_;
  } else if (path == kFinishPath) {
    const Json::Value body = Helper::fromJsonString(request["body"].asString());
    const int64_t version = body["version_id"].asInt64();
    const auto runStart = bytesAtStart_.find(version);
    const uint64_t before = runStart == bytesAtStart_.end() ? bytesAtOwnStart_ : runStart->second;
    const Ended end{version, body["client_status"].asInt(), uploadedBytes() - before};
    Json::Value account(Json::objectValue);
    account["running_tasks"] = Json::Value(Json::arrayValue);
    service_.control("POST", "account", account);
    // The cloud stand-in answered the finish with the outcome the daemon reported; the result records the same.
    recordResult(end.status);
    if (end.status == kCompleteStatus) ++completedHere_;
    {
      // Together: a reader that sees the end (ended(), endedAfter()) counts it finished too, and one that sees it
      // counted finished finds it among the ends once it takes the lock.
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_.push_back(end);
      ++finished_;
    }
    changed();
  }
}

// The daemon's key, sent base64 with its sign-in and session calls, signs the worker's calls to the storage.
void BackupService::admitKeys(const Json::Value& request) {
  for (const Json::Value& header : request["headers"]) {
    if (lower(header[0].asString()) != "x-korvi-public-key") continue;
    const std::string pem = tolvkit::fromBase64(header[1].asString(), tolvkit::Standard);
    if (!pem.empty()) admit(pem);
  }
}

void BackupService::admit(const std::string& pem) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (keys_.count(pem) != 0) return;
    Json::Value key(Json::objectValue);
    key["public_key"] = pem;
    storage_.control("POST", "keys", key);
    keys_.insert(pem);
  }
  changed();
}

std::vector<BackupService::Ended> BackupService::ended() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

std::optional<BackupService::Ended> BackupService::endedAfter(int startedBefore) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Ended& end : ended_) {
    if (end.version > startedBefore) return end;
  }
  return std::nullopt;
}

int BackupService::resumed() const { return static_cast<int>(resumedCount_.load()); }

Json::Value BackupService::record() const {
  Json::Value record(Json::objectValue);
  record["backups"] = played();
  record["completed"] = completed();
  record["started"] = startedInAll();
  record["answered"] = answered_.load();
  record["keys"] = Json::Value(Json::arrayValue);
  for (const std::string& key : admitted()) record["keys"].append(key);
  record["last_result"] = lastResult();
  return record;
}

void BackupService::changed() const {
  if (!keep_) return;
  const std::lock_guard<std::mutex> lock(keepMutex_);
  keep_(record());
}

std::set<std::string> BackupService::admitted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

Json::Value BackupService::lastResult() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lastResult_;
}

void BackupService::replayResult(const Json::Value& result) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lastResult_ = result;
  }
  publishResult();
}

void BackupService::answerStart(int index) {
  index += earlierStarted_;
  // Counted before it is handed out: a run killed once the daemon took it must not hand it out again.
  if (index + 1 > answered_) {
    answered_ = index + 1;
    changed();
  }
  service_.script(tolvkit::testing::CloudStandin::replyRule(
      kStartPath, 200,
      R"({"data":{"running_task_id":)" + std::to_string(kFirstTask + index) + R"(,"version_id":)" +
          std::to_string(index + 1) + R"(,"result_id":)" + std::to_string(kFirstResult + index) + "}}"));
}

void BackupService::listRunning(int index, const Json::Value& start) {
  Json::Value running(Json::objectValue);
  running["id"] = Json::UInt64(kFirstTask + static_cast<uint64_t>(index));
  running["type"] = 1;
  running["device_id"] = start["device_id"];
  running["policy_id"] = start["policy_id"];
  running["version_id"] = Json::Int64(index + 1);
  running["result_id"] = Json::UInt64(kFirstResult + static_cast<uint64_t>(index));
  running["main_account_id"] = std::stoi(account_);
  running["status"] = 1;
  running["backup_task"]["trigger_type"] = 1;
  listWithNewToken(running);
}

// The task the daemon resumes is the service's running task (an earlier run's, kept by the cloud stand-in).
void BackupService::relistResumed(const Json::Value& resume) {
  const Json::Value account = service_.control("GET", "account");
  for (const Json::Value& running : account["running_tasks"]) {
    if (running["id"].asUInt64() == resume["running_task_id"].asUInt64()) {
      noteRunStart(running["version_id"].asInt64());
      listWithNewToken(running);
      return;
    }
  }
  throw std::runtime_error("the daemon resumes running task " + resume["running_task_id"].asString() +
                           ", which the service does not list");
}

void BackupService::listWithNewToken(Json::Value running) {
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(
      tolvkit::AuthInfo(account_, DedupEngine::testing::standinSigningKeys().first, "desktop", "", 3, 0),
      "desktop-target", 60);
  running["dedup_stream_token"] = task.dedupToken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    policy_ = running["policy_id"];
  }
  Json::Value account(Json::objectValue);
  account["running_tasks"].append(running);
  service_.control("POST", "account", account);
  pullRunningTasks();
}

void BackupService::noteRunStart(int64_t version) { bytesAtStart_.emplace(version, uploadedBytes()); }

// The service records the run's outcome and notifies the device, which then shows its last backup.
void BackupService::recordResult(int status) {
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  Json::Value data(Json::objectValue);
  Json::Value& run = data["running_task_result"];
  run["job_action"] = kBackupAction;
  run["status"] = status;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    run["task_id"] = policy_;
  }
  run["time_start"] = Json::UInt64(now);
  data["backup_result"]["last_backup_status"] = status;
  data["backup_result"]["last_backup_time"] = Json::UInt64(now);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lastResult_ = data;
  }
  publishResult();
}

void BackupService::publishResult() const {
  Json::Value reply(Json::objectValue);
  reply["data"] = lastResult();
  service_.script(tolvkit::testing::CloudStandin::replyRule(kResultPath, 200, Helper::toJsonString(reply)));
  tellDaemon("get_running_task_result");
}

void BackupService::pullRunningTasks() const { tellDaemon("update_running_task"); }

void BackupService::tellDaemon(const std::string& event) const {
  DomainIpc::IpcClient client;
  std::string reply;
  if (client.connect(socket_) == 0 &&
      client.send(R"({"action": "generate_service_event", "type": ")" + event + R"(", "unique": true})") == 0) {
    client.recv(reply);
  }
}

}  // namespace korvi::ui::testing
