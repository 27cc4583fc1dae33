/*
 * Brings the daemon's backup policy and its list of running tasks in line with the cloud.
 * UpdateTaskHandler fetches the policy, then has the next backup time and the wake-up alarms
 * worked out again. UpdateRunningTaskHandler pulls the tasks first and, if they differ from the
 * local events, runs that policy update before handing them to the event list. Each raises its
 * finished flag in BackupDataManager after its work, so a request that throws leaves the flag as
 * it was.
 */
#include <korvi-daemon/event_handlers/update_task_handler.h>

#include <json/value.h>

#include <tolvkit/log/log.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/utility/json_text.h>

namespace {

Json::Value connectedDeviceParams() {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager::getInstance()->getConnectionInfo(connection, proxy);
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::UInt64(connection.device_id);
  return params;
}

}  // namespace

void UpdateTaskHandler::handle(const AsyncEvent& event) {
  logStart(event, "UpdateTaskHandler");
  Json::Value reply;
  Korvi::APIService::getInstance()->send<Korvi::API::GetBackupPolicy>(connectedDeviceParams(), Json::Value(), reply);

  BackupDataManager& state = BackupDataManager::getInstance();
  // reply is not const, so a missing key yields a null value, which isArray() turns away.
  const Json::Value& policies = reply["data"]["backup_policys"];
  if (policies.isArray() && !policies.empty()) {
    BackupPolicy policy;
    // Only the first entry counts: of policies 41 and 42 in one reply, 41 is held.
    policy.fromJson(policies[0]);
    state.updateBackupPolicy(policy);
  } else {
    TOLV_LOG_ERROR("no valid policy from server, response: %s\n", Helper::toLogText(reply["data"]).c_str());
  }
  // Clears the old time before it is worked out again, also when no policy came and the held one
  // stays.
  state.setNextBackupTime(0, 0);
  updateNextBackupTime();
  updateWakeUpAlarms();
  if (!state.updateTaskEventGuardFinished()) {
    state.setUpdateTaskEventGuardFinished(true);
    TOLV_LOG_INFO("UpdateTaskHandler setUpdateTaskEventGuardFinished true\n");
  }
  ThreadCommunicator::getInstance().notifyCheckBackupWindowEvent();
}

int UpdateRunningTaskHandler::pullRunningTaskList() {
  Json::Value reply;
  Korvi::APIService::getInstance()->send<Korvi::API::GetRunningTasks>(connectedDeviceParams(), Json::Value(), reply);
  // Read everything before replacing the list, so that a failed read leaves no half list.
  std::vector<DetailRunningTask> pulled;
  // A missing or empty list runs no rounds and so empties tasks_.
  for (const Json::Value& task : reply["data"]["running_tasks"]) pulled.push_back(fromJson<DetailRunningTask>(task));
  tasks_ = std::move(pulled);
  return 0;
}

// Compares what the last pull stored, so pullRunningTaskList() must run first.
bool UpdateRunningTaskHandler::isRunningTaskChanged() {
  return BackupRestoreEventList::getInstance().isRunningTaskChanged(tasks_);
}

void UpdateRunningTaskHandler::handle(const AsyncEvent& event) {
  logStart(event, "UpdateRunningTaskHandler");
  pullRunningTaskList();
  if (isRunningTaskChanged()) {
    // The policy must be fresh before the events change.
    UpdateTaskHandler policyUpdate;
    policyUpdate.setWorkerId(workerId());
    policyUpdate.handle(event);
  }
  // Runs for unchanged tasks too; only the policy fetch depends on a change.
  BackupRestoreEventList::getInstance().updateEventFromServer(tasks_);
  BackupDataManager& state = BackupDataManager::getInstance();
  if (!state.updateRunningTaskEventGuardFinished()) {
    state.setUpdateRunningTaskEventGuardFinished(true);
    TOLV_LOG_INFO("UpdateRunningTaskHandler setUpdateRunningTaskEventGuardFinished true\n");
  }
}
