#include <korvi-daemon/service_handlers/status_handler.h>

#include <list>
#include <utility>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <tolvkit/log/log.h>

#include "account_members.h"

namespace {

bool showsTransfer(ServiceStatus status) {
  const int32_t group = status & kServiceStatusGroupMask;
  return group == SERVICE_STATUS_BACKING_UP || group == SERVICE_STATUS_RESTORING;
}

Json::Value logEntry(LogData& log) {
  Json::Value entry(Json::objectValue);
  entry["id"] = Json::UInt64(log.id);
  entry["time"] = Json::UInt64(log.time);
  entry["type"] = log.type;
  entry["body"] = std::move(log.event);
  return entry;
}

}  // namespace

ServiceHandler* ServiceGetStatusHandler::clone() const { return new ServiceGetStatusHandler; }

int ServiceGetStatusHandler::handle(const Json::Value& request, Json::Value& reply) {
  BackupDataManager& state = BackupDataManager::getInstance();
  const BackupResult lastBackup = state.getLastBackupResult();
  ServiceStatus status = SERVICE_STATUS_NONE;
  Json::Value data;
  state.getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
  BackupPolicy policy;
  state.getBackupPolicy(policy);

  reply["status"] = status;
  // Moved, not copied: the status is answered to every client many times a second.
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

  if (request.isMember("log_id")) {
    const uint64_t after = request["log_id"].asUInt64();
    std::list<LogData> logs;
    // The rest of the status is worth more to the app than the logs it can ask for again.
    if (LogDB::dumpLogs(logs, after) == 0) {
      Json::Value& entries = content["logs"] = Json::Value(Json::arrayValue);
      for (LogData& log : logs) entries.append(logEntry(log));
    } else {
      TOLV_LOG_ERROR("get_status: failed to read activity logs after id %llu", static_cast<unsigned long long>(after));
    }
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

  getConnection(reply);
  return 0;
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
