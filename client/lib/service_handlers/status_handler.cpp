#include <korvi-daemon/service_handlers/status_handler.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/request_access.h>
#include <tolvkit/log/log.h>

#include "account_members.h"

namespace {

bool showsTransfer(ServiceStatus status) {
  const int32_t group = status & kServiceStatusGroupMask;
  return group == SERVICE_STATUS_BACKING_UP || group == SERVICE_STATUS_RESTORING;
}

Json::Value logEntry(const LogData& log) {
  Json::Value entry(Json::objectValue);
  entry["id"] = Json::UInt64(log.id);
  entry["time"] = Json::UInt64(log.time);
  entry["type"] = log.type;
  entry["body"] = log.event;
  return entry;
}

// What one answer is made of: the reply but its activity logs, read afresh for every request (each
// part a copy of a few small values), and the kept activity rows it shows, whose identity tells
// whether they changed. The answer is a function of these alone.
struct StatusParts {
  Json::Value head;
  bool withLogs = false;
  uint64_t after = 0;
  std::shared_ptr<const NewestLogs> logs;  // null when the rows could not be read
  size_t shown = 0;                        // the first rows of `logs` the answer shows

  bool sameAs(const StatusParts& other) const {
    return withLogs == other.withLogs && (!withLogs || (after == other.after && logs == other.logs)) &&
           head == other.head;
  }
};

StatusParts gatherStatus(const Json::Value& request) {
  StatusParts parts;
  if (request.isMember("log_id")) {
    parts.withLogs = true;
    parts.after = request["log_id"].asUInt64();
  }
  BackupDataManager& state = BackupDataManager::getInstance();
  const BackupResult lastBackup = state.getLastBackupResult();
  ServiceStatus status = SERVICE_STATUS_NONE;
  Json::Value data;
  state.getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
  BackupPolicy policy;
  state.getBackupPolicy(policy);

  Json::Value& reply = parts.head;
  reply["status"] = status;
  reply["content"] = std::move(data);
  Json::Value& content = reply["content"];
  content["last_backup_result"] = lastBackup.toJson();
  content["last_backup_result"]["backed_up"] = state.isBackedUp();
  content["connected"] = !state.isDisconnected();
  if (showsTransfer(status)) {
    double progress = 0;
    state.getTransferInfo(progress);
    content["transfer"]["progress"] = progress;
  }

  uint32_t nextBackupTime = 0;
  int32_t offset = 0;
  if (state.getNextBackupTime(nextBackupTime, offset) == 0) {
    content["next_backup_time"] = nextBackupTime;
    content["next_backup_time_offset"] = offset;
  } else {
    content["schedule_type"] = policy.schedule_setting_type;
  }

  const Json::Value billing = state.getBillingInfo();
  if (!billing.empty()) content["billing"] = billing;

  ServiceGetStatusHandler::getConnection(reply);

  if (parts.withLogs) {
    parts.logs = LogDB::newestLogs();
    // The rest of the status is worth more to the app than the logs it can ask for again.
    if (!parts.logs || LogDB::rowsAbove(*parts.logs, parts.after, parts.shown) != 0) {
      parts.logs = nullptr;
      TOLV_LOG_ERROR("get_status: failed to read activity logs after id %llu",
                     static_cast<unsigned long long>(parts.after));
    }
  }
  return parts;
}

void renderStatus(StatusParts&& parts, Json::Value& reply) {
  reply = std::move(parts.head);
  if (!parts.logs) return;
  Json::Value& entries = reply["content"]["logs"] = Json::Value(Json::arrayValue);
  for (size_t i = 0; i < parts.shown; ++i) entries.append(logEntry(parts.logs->rows[i].second));
}

// The answers given last, each with what it was made of: apps poll with few distinct requests.
class KeptStatusAnswers {
 public:
  std::shared_ptr<const WrittenAnswer> find(const StatusParts& parts, bool withheld) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Kept& kept : kept_) {
      if (kept.withheld == withheld && kept.parts.sameAs(parts)) return kept.answer;
    }
    return nullptr;
  }
  void keep(StatusParts parts, bool withheld, std::shared_ptr<const WrittenAnswer> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_front({std::move(parts), withheld, std::move(answer)});
    if (kept_.size() > kKept) kept_.pop_back();
  }

 private:
  static constexpr size_t kKept = 4;
  struct Kept {
    StatusParts parts;
    bool withheld;
    std::shared_ptr<const WrittenAnswer> answer;
  };
  std::mutex mutex_;
  std::deque<Kept> kept_;
};

KeptStatusAnswers& keptStatusAnswers() {
  static KeptStatusAnswers answers;
  return answers;
}

}  // namespace

ServiceHandler* ServiceGetStatusHandler::clone() const { return new ServiceGetStatusHandler; }

int ServiceGetStatusHandler::handle(const Json::Value& request, Json::Value& reply) {
  renderStatus(gatherStatus(request), reply);
  return 0;
}

std::shared_ptr<const WrittenAnswer> ServiceGetStatusHandler::keptAnswer(const Json::Value& request, bool withheld) {
  StatusParts parts = gatherStatus(request);
  KeptStatusAnswers& kept = keptStatusAnswers();
  if (std::shared_ptr<const WrittenAnswer> answer = kept.find(parts, withheld)) return answer;
  // An answer without the logs it asked for is not kept: the next request reads them again.
  const bool keepIt = !parts.withLogs || parts.logs;
  StatusParts key;
  if (keepIt) {
    key.head = parts.head;
    key.withLogs = parts.withLogs;
    key.after = parts.after;
    key.logs = parts.logs;
  }
  Json::Value reply;
  renderStatus(std::move(parts), reply);
  if (withheld) withholdPrivileged("get_status", request, reply);
  std::shared_ptr<const WrittenAnswer> answer = makeWrittenAnswer(std::move(reply));
  if (keepIt) kept.keep(std::move(key), withheld, answer);
  return answer;
}

int ServiceGetStatusHandler::getConnection(Json::Value& reply) {
  ConnectionInfo info;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager::getInstance()->getConnectionInfo(info, proxy);

  Json::Value& connection = reply["connection"];
  addAccountMembers(info, connection);
  std::string authFork;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_AUTH_FORK, authFork) < 0) authFork = "0";
  connection["is_auth_fork"] = authFork;
  Json::Value& proxyValue = connection["proxy"];
  proxyValue["use_proxy"] = proxy.use_proxy;
  proxyValue["active_auth"] = proxy.active_auth;
  proxyValue["url"] = proxy.url;
  proxyValue["port"] = proxy.port;
  proxyValue["username"] = proxy.username;
  proxyValue["password"] = proxy.password;
  return 0;
}
