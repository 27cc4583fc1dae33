#include <korvi-daemon/event_handlers/task_result_handler.h>

#include <set>
#include <string>

#include <json/value.h>

#include <tolvkit/exception/exception.h>
#include <tolvkit/log/log.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/json_text.h>

namespace {

constexpr int kJobActionUnknown = 0;
constexpr int kJobActionBackup = 1;
constexpr int kTaskStatusRunning = 1;

bool isFinishedBackup(int status) { return status == 2 || status == 3 || status == 4; }

}  // namespace

void GetRunningTaskResultHandler::handle(const AsyncEvent& event) {
  logStart(event, "GetRunningTaskResultHandler");

  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager::getInstance()->getConnectionInfo(connection, proxy);
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::UInt64(connection.device_id);
  if (event.version_id != 0) params["version_id"] = Json::UInt64(event.version_id);

  Json::Value reply;
  try {
    Korvi::APIService::getInstance()->send<Korvi::API::GetRunningTaskResult>(params, Json::Value(), reply);
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("Get running task result failed, reason: %s\n", e.what());
    throw;
  }
  const Json::Value& data = reply["data"];

  BackupDataManager& state = BackupDataManager::getInstance();
  if (data.isMember("running_task_result")) {
    const Json::Value& result = data["running_task_result"];
    state.setBackedUp(true);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_BACKED_UP, "1");
    const int jobAction = result["job_action"].asInt();
    const int status = result["status"].asInt();
    if (jobAction == kJobActionUnknown) {
      TOLV_LOG_ERROR("Found unknown running task %s\n", Helper::toLogText(result).c_str());
      return;
    }
    if (status == kTaskStatusRunning) return;
    if (jobAction == kJobActionBackup && isFinishedBackup(status)) {
      const uint64_t policyId = result["task_id"].asUInt64();
      const uint64_t started = result["time_start"].asUInt64();
      if (SystemDB::updateLastBackupSuccessTime(policyId, started) != 0) {
        TOLV_THROW(Korvi::Agent::InternalError, "failed to update last backup success time");
      }
      if (state.updatePolicyLastBackupSuccessTime(started) < 0) {
        TOLV_THROW(Korvi::Agent::InternalError, "failed to update policy last backup success time");
      }
    }
  }

  if (data.isMember("backup_result")) {
    const Json::Value& result = data["backup_result"];
    BackupResult last;
    last.last_backup_status = result["last_backup_status"].asInt();
    last.last_backup_time = result["last_backup_time"].asUInt64();
    state.setLastBackupResult(last);
    Cache::KVService& settings = Cache::KVService::getInstance();
    if (settings.set(Cache::KVService::KEY_LAST_BACKUP_TIME, std::to_string(last.last_backup_time)) < 0) {
      TOLV_LOG_WARN("cannot set last_backup_time to systemdb\n");
    }
    if (settings.set(Cache::KVService::KEY_LAST_BACKUP_STATUS, std::to_string(last.last_backup_status)) < 0) {
      TOLV_LOG_WARN("cannot set last_backup_status to systemdb\n");
    }
  }
}

void DoneEventReportHandler::handle(const AsyncEvent& event) {
  logStart(event, "DoneEventReportHandler");
  TOLV_LOG_INFO("Start DoneEventReportHandler\n");
  AsyncEventList& events = AsyncEventList::getInstance();
  while (!BackupDataManager::getInstance().isServiceAbort()) {
    std::set<unsigned long long> done;
    events.getDoneServerIds(done);
    if (done.empty()) {
      ThreadCommunicator::getInstance().waitForDoneEvent();
      continue;
    }
    Json::Value body(Json::objectValue);
    body["event_ids"] = Json::Value(Json::arrayValue);
    for (unsigned long long id : done) body["event_ids"].append(Json::UInt64(id));
    Json::Value reply;
    Korvi::APIService::getInstance()->send<Korvi::API::DeleteEvents>(body, reply);
    events.clearDoneServerIds(done);
  }
  TOLV_LOG_INFO("Stop DoneEventReportHandler\n");
}
