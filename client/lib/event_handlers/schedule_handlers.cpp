#include <korvi-daemon/event_handlers/schedule_handlers.h>

#include <json/value.h>

#include <tolvkit/log/log.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/scheduling/backup_window.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/system_db_data.h>

namespace {

void logWindowChange(Korvi::LogType type, const BackupPolicy& policy) {
  Json::Value params(Json::objectValue);
  params["task_name"] = policy.policy_name;
  ClientLogService::getInstance().insertActivityLog(type, params, true, true);
}

}  // namespace

void BackupWindowHandler::checkOnce() {
  BackupDataManager& state = BackupDataManager::getInstance();
  if (!isPolicyExist(state)) {
    TOLV_LOG_DEBUG("No policy\n");
    return;
  }
  BackupPolicy policy;
  if (state.getBackupPolicy(policy) < 0) {
    TOLV_LOG_ERROR("fail to get backup policy\n");
    return;
  }
  BackupRestoreEventList& queue = BackupRestoreEventList::getInstance();
  if (!isBackupWindowAllowNow(policy)) {
    if (queue.isPausedInIdleEventList(policy.policy_id) && !state.isPolicyPausedByBackupWindow(policy.policy_id)) {
      logWindowChange(Korvi::LOG_TASK_PAUSED_BY_WINDOW, policy);
      state.setPolicyPausedByBackupWindow(policy.policy_id, true);
    }
    return;
  }
  if (queue.resumeBackupEventFromPaused(policy) && state.isPolicyPausedByBackupWindow(policy.policy_id)) {
    logWindowChange(Korvi::LOG_TASK_RESUMED_BY_WINDOW, policy);
    state.setPolicyPausedByBackupWindow(policy.policy_id, false);
  }
}

void BackupWindowHandler::handle(const AsyncEvent& event) {
  logStart(event, "BackupWindowHandler");
  const auto stopping = [] { return BackupDataManager::getInstance().isServiceAbort(); };
  for (;;) {
    // A stop that came before this wait began must not leave shutdown waiting out the whole minute.
    ThreadCommunicator::getInstance().waitForCheckBackupWindowEvent(stopping);
    if (stopping()) break;
    checkOnce();
  }
  TOLV_LOG_INFO("Stop BackupWindowHandler\n");
}

void DailyBackupTriggerHandler::handle(const AsyncEvent& event) {
  logStart(event, "DailyBackupTriggerHandler");
  BackupPolicy policy;
  if (BackupDataManager::getInstance().getBackupPolicy(policy) < 0) {
    TOLV_LOG_ERROR("Failed to get backup policy, so daily backup can't trigger\n");
    return;
  }
  AddClientEvent(policy, SCHEDULE_SETTING_DAILY, AGENT_TRIGGER_NONE);
}

void UpdateTimezoneHandler::handle(const AsyncEvent& event) { logStart(event, "UpdateTimezoneHandler"); }
