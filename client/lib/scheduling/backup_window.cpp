/*
 * Decides whether a policy's weekly window lets a backup run at a given hour. The task check
 * fetches the held policy, shifts the current time by the policy's offset and asks the parsed
 * schedule. Each step fails open: a missing policy, an empty schedule or one that does not parse
 * allows the backup, the first and last with an error log.
 */
#include <korvi-daemon/scheduling/backup_window.h>

#include <exception>

#include <korvi-daemon/scheduling/schedule.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

bool isBackupWindowAllow(int weekday, int hour, const std::string& schedContent) {
  if (schedContent.empty() || schedContent == "{}") return true;
  try {
    return Scheduling::Schedule::fromJsonString(schedContent).checkBackupWindowAllow(weekday, hour);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to parse schedule content [%s][%s]", schedContent.c_str(), e.what());
  }
  return true;
}

bool isBackupWindowAllowNow(const BackupPolicy& policy) {
  const int64_t now = tolvkit::getSystemTimestamp().tv_sec;
  // Adding the offset before a UTC breakdown gives the policy's local weekday and hour without
  // using the host's time zone.
  const struct tm local = Scheduling::breakDownUtc(now + policy.time_offset);
  return isBackupWindowAllow(local.tm_wday, local.tm_hour, policy.sched_content);
}

bool isTaskAllowedByBackupWindow(uint64_t /*policyId*/, const BackupDataManager& manager) {
  BackupPolicy policy;
  if (manager.getBackupPolicy(policy) != 0) {
    TOLV_LOG_ERROR("Failed to get backup policy");
    return true;
  }
  return isBackupWindowAllowNow(policy);
}

bool isTaskAllowedByBackupWindow(uint64_t policyId) {
  return isTaskAllowedByBackupWindow(policyId, BackupDataManager::getInstance());
}

bool isPolicyExist(const BackupDataManager& manager) {
  BackupPolicy policy;
  return manager.getBackupPolicy(policy) == 0;
}

bool isPolicyExist() { return isPolicyExist(BackupDataManager::getInstance()); }
