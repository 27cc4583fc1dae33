#include <korvi-daemon/threads/schedule_trigger.h>

#include <cstdint>
#include <exception>

#include <tolvkit/time/time.h>

#include <korvi-daemon/db_upgrade/db_updater.h>
#include <korvi-daemon/scheduling/backup_window.h>
#include <korvi-daemon/scheduling/schedule.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include "threads_log.h"

#define TRIGGER_LOG(level, tag, fmt, ...) \
  THREADS_LOG("schedule_backup_trigger", level, tag, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint32_t kNoLogoff = UINT32_MAX;
constexpr uint32_t kLogoffSettleSeconds = 15;
constexpr uint32_t kLogoffDropSeconds = 40;

}  // namespace

void ScheduleTaskBackupTrigger::run() {
  TRIGGER_LOG(::Logger::LEVEL_INFO, "[INFO]", "ScheduleTaskBackupTrigger: start to run\n");
  TimeoutChecker minute(60);
  TimeoutChecker fiveSeconds(5);
  BackupDataManager& manager = BackupDataManager::getInstance();
  for (;;) {
    tolvkit::msleep(1000);
    if (manager.isServiceAbort()) break;
    if (!isPolicyExist()) {
      minute.setAsTimeout();
      TRIGGER_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "No task\n");
      continue;
    }
    TriggerList list;
    if (minute.check()) findNeedTriggeredSchedTask(list);
    if (fiveSeconds.check()) checkNeedTriggeredEventLogoffTask();
    for (const auto& [policy, type] : list) {
      TRIGGER_LOG(::Logger::LEVEL_INFO, "[INFO]", "Task '%s' '%llu' triggered trigger_type: %d\n",
                  policy.policy_name.c_str(), static_cast<unsigned long long>(policy.policy_id),
                  static_cast<int>(type));
      AddClientEvent(policy, type, AGENT_TRIGGER_NONE);
    }
  }
  TRIGGER_LOG(::Logger::LEVEL_INFO, "[INFO]", "ScheduleTaskBackupTrigger: stop\n");
}

int ScheduleTaskBackupTrigger::findNeedTriggeredSchedTask(TriggerList& list) {
  BackupPolicy policy;
  if (BackupDataManager::getInstance().getBackupPolicy(policy) < 0) return 0;
  const int64_t local = tolvkit::getSystemTimestamp().tv_sec + static_cast<int64_t>(policy.time_offset);
  if (isScheduleTriggered(Scheduling::breakDownUtc(local), policy)) list.emplace_back(policy, SCHEDULE_SETTING_TIME);
  return 0;
}

bool ScheduleTaskBackupTrigger::isScheduleTriggered(const struct tm& localTime, const BackupPolicy& policy) {
  if (policy.sched_content.empty()) return false;
  if (policy.schedule_setting_type != SCHEDULE_SETTING_TIME) return false;
  try {
    return Scheduling::Schedule::fromJsonString(policy.sched_content).isTriggered(localTime);
  } catch (const std::exception& e) {
    TRIGGER_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "Failed to calculate is schedule triggered [%s]\n", e.what());
    return false;
  }
}

void ScheduleTaskBackupTrigger::checkNeedTriggeredEventLogoffTask() {
  BackupDataManager& manager = BackupDataManager::getInstance();
  uint32_t time = kNoLogoff;
  manager.getLogoffTriggerTime(time);
  if (time == kNoLogoff) return;
  const int64_t now = tolvkit::getSystemTimestamp().tv_sec;
  if (static_cast<int64_t>(static_cast<uint32_t>(time + kLogoffDropSeconds)) < now) {
    TRIGGER_LOG(::Logger::LEVEL_INFO, "[INFO]", "checkNeedTriggeredEventLogoffTask() fast startup, drop logoff\n");
    manager.setLogoffTriggerTime(kNoLogoff);
  } else if (static_cast<int64_t>(static_cast<uint32_t>(time + kLogoffSettleSeconds)) < now) {
    manager.setLogoffTriggerTime(kNoLogoff);
    if (HandleSystemEvent(AGENT_TRIGGER_LOGOUT) < 0) {
      TRIGGER_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "checkNeedTriggeredEventLogoffTask() HandleSystemEvent failed\n");
    }
  }
}
