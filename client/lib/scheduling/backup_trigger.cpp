#include <korvi-daemon/scheduling/backup_trigger.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/scheduling/backup_window.h>
#include <korvi-daemon/scheduling/schedule.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/system_db_data.h>

namespace {

std::mutex m_add_client_event_mutex;
// Two recomputations at once could leave the data manager and the settings store with values of
// different computations.
std::mutex g_nextBackupTimeMutex;

constexpr int64_t kBillingRefreshSeconds = 43200;

int64_t nowSeconds() { return tolvkit::getSystemTimestamp().tv_sec; }

std::string formatTime(int64_t time) { return Scheduling::formatLocalTime(time, "%Y%m%d %H:%M:%S"); }

int64_t eventUnitSeconds(int unit) {
  switch (unit) {
    case 1: return 60;
    case 2: return 3600;
    case 3: return 86400;
    default: return 1;
  }
}

}  // namespace

void AddClientEvent(const BackupPolicy& policy, const ScheduleSettingType& triggerType,
                    const AgentTriggerEvent& triggerEvent) {
  std::lock_guard<std::mutex> lock(m_add_client_event_mutex);
  updateNextBackupTime();

  BackupRestoreEventList& list = BackupRestoreEventList::getInstance();
  if (list.hasBackupEvent()) {
    Json::Value body(Json::objectValue);
    body["task_name"] = policy.policy_name;
    body["task_id"] = Json::UInt64(policy.policy_id);
    ClientLogService::getInstance().insertActivityLog(Korvi::LOG_SCHEDULE_SKIPPED_RUNNING, body, true, true);
    TOLV_LOG_INFO("Task %s '%llu' hasBackupEvent in EventList. trigger_event: %d, trigger_type: %d\n",
                  policy.policy_name.c_str(), static_cast<unsigned long long>(policy.policy_id),
                  static_cast<int>(triggerEvent), static_cast<int>(triggerType));
    return;
  }

  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  if (ConnectionManager::getInstance()->getConnectionInfo(connection, proxy) < 0) {
    TOLV_LOG_ERROR("Failed to get connection\n");
    return;
  }

  BackupRestoreEvent event;
  event.running_task_id = 0;
  event.policy = policy;
  event.main_account_id = connection.main_account_id;
  event.result_id = 0;
  event.running_task_status = RUNNING_TASK_WAITING;
  event.event_type = EVENT_TYPE_BACKUP;
  event.snapshot_id = 0;
  event.version_id = 0;
  event.trigger_type = triggerType;
  event.trigger_event = triggerEvent;
  if (!isTaskAllowedByBackupWindow(policy.policy_id)) {
    event.running_task_status = RUNNING_TASK_PAUSING;
    event.next_retry_time = BackupRestoreEvent::kNeverRetry;
    ThreadCommunicator::getInstance().notifyCheckBackupWindowEvent();
  }
  list.addEvent(event);
}

int updateNextBackupTime() {
  std::lock_guard<std::mutex> lock(g_nextBackupTimeMutex);
  const int64_t now = nowSeconds();
  BackupDataManager& manager = BackupDataManager::getInstance();
  BackupPolicy policy;
  if (manager.getBackupPolicy(policy) < 0) return 0;
  if (policy.sched_content.empty()) return 0;
  Cache::KVService& settings = Cache::KVService::getInstance();
  if (policy.schedule_setting_type != SCHEDULE_SETTING_TIME) {
    settings.set(Cache::KVService::KEY_SERVER_NEXT_BACKUP_TIME, "0");
    return 0;
  }

  int64_t candidate = 0;
  try {
    const Scheduling::Schedule schedule = Scheduling::Schedule::fromJsonString(policy.sched_content);
    candidate = Scheduling::getNextScheduleTimestamp(schedule, now, policy.time_offset);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to parse schedule content [%s][%s]\n", policy.sched_content.c_str(), e.what());
    return 0;
  }
  TOLV_LOG_INFO("candidate for next backup time in current timezone: '%s\n", formatTime(candidate).c_str());

  uint32_t previous = 0;
  int32_t previousOffset = 0;
  manager.getNextBackupTime(previous, previousOffset);
  if (previous == static_cast<uint32_t>(candidate)) return 0;
  TOLV_LOG_INFO("UpdateNextBackupTime: [previous] timestamp: %u, offset: %d, in current timezone: %s\n", previous,
                previousOffset, formatTime(previous).c_str());
  TOLV_LOG_INFO("UpdateNextBacukpTime: [new] timestamp: %lld, offset: %d, in current timezone: %s\n",
                static_cast<long long>(candidate), policy.time_offset, formatTime(candidate).c_str());
  manager.setNextBackupTime(static_cast<uint32_t>(candidate), policy.time_offset);
  const std::string timeText = std::to_string(candidate);
  if (settings.set(Cache::KVService::KEY_SERVER_NEXT_BACKUP_TIME, timeText) < 0) {
    TOLV_LOG_ERROR("Cache::KVService::getInstance().set failed next_backup_time value: '%s'\n", timeText.c_str());
  }
  const std::string offsetText = std::to_string(policy.time_offset);
  if (settings.set(Cache::KVService::KEY_NEXT_BACKUP_TIME_OFFSET, offsetText) < 0) {
    TOLV_LOG_ERROR("Cache::KVService::getInstance().set failed to set next_backup_time_offset: '%s'\n",
                   offsetText.c_str());
  }
  return 0;
}

int updateWakeUpAlarms() { return 0; }

void checkMissSchedule() {
  TOLV_LOG_INFO("checkMissSchedule start\n");
  BackupDataManager& manager = BackupDataManager::getInstance();
  BackupPolicy policy;
  if (manager.getBackupPolicy(policy) < 0) return;
  uint32_t stored = 0;
  int32_t offset = 0;
  if (manager.getNextBackupTime(stored, offset) < 0) return;

  const int64_t now = nowSeconds();
  const int64_t due = static_cast<int64_t>(stored) / 60 * 60;
  TOLV_LOG_INFO(
      "CheckMissScheduleHandler: last_server_next_backup_time: '%s', toClientTime: '%s', toClientTime_in_min: '%s', "
      "wakeup_time: '%s', offset: '%d'\n",
      formatTime(stored).c_str(), formatTime(stored).c_str(), formatTime(due).c_str(), formatTime(now).c_str(), offset);
  if (due >= now) return;
  Json::Value policies(Json::arrayValue);
  policies.append(policy.toJson());
  addMissSchedule(due, now, policies);
}

void addMissSchedule(int64_t due, int64_t end, const Json::Value& policies) {
  const int64_t start = due - 60;
  for (const Json::Value& value : policies) {
    BackupPolicy policy;
    policy.fromJson(value);
    if (policy.sched_content.empty()) continue;
    int64_t candidate = 0;
    try {
      const Scheduling::Schedule schedule = Scheduling::Schedule::fromJsonString(policy.sched_content);
      if (policy.schedule_setting_type != SCHEDULE_SETTING_TIME || !schedule.isScheduled()) continue;
      candidate = Scheduling::getNextScheduleTimestamp(schedule, start, policy.time_offset);
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("failed to parse schedule content [%s][%s]\n", policy.sched_content.c_str(), e.what());
      continue;
    }
    if (candidate >= end) continue;
    TOLV_LOG_INFO("CheckMissScheduleHandler add miss schedule Task '%s' '%llu'\n", policy.policy_name.c_str(),
                  static_cast<unsigned long long>(policy.policy_id));
    AddClientEvent(policy, SCHEDULE_SETTING_TIME, AGENT_TRIGGER_NONE);
  }
}

int HandleSystemEvent(const AgentTriggerEvent& event) {
  std::vector<BackupPolicy> policies;
  if (findNeedTriggerPolicy(event, policies) < 0) return -1;
  for (const BackupPolicy& policy : policies) {
    TOLV_LOG_INFO("Task %s '%llu' system event: %d triggered\n", policy.policy_name.c_str(),
                  static_cast<unsigned long long>(policy.policy_id), static_cast<int>(event));
    AddClientEvent(policy, SCHEDULE_SETTING_EVENT, event);
  }
  return 0;
}

int findNeedTriggerPolicy(const AgentTriggerEvent& event, std::vector<BackupPolicy>& found) {
  BackupDataManager& manager = BackupDataManager::getInstance();
  BackupPolicy policy;
  if (manager.getBackupPolicy(policy) < 0) return 0;
  if (policy.schedule_setting_type != SCHEDULE_SETTING_EVENT) return 0;
  Json::Value content;
  if (getJsonSchedContent(policy, content) < 0) return 0;
  // A schedule of the wrong JSON shape must find nothing rather than throw into the main loop.
  if (!content.isObject() || !content["event"].isObject()) return 0;
  const Json::Value& rule = content["event"];

  bool listed = false;
  for (const Json::Value& type : rule["types"]) {
    if (type.isIntegral() && type.asInt64() == event) listed = true;
  }
  if (!listed) return 0;

  const int64_t interval = (rule["interval"].isIntegral() ? rule["interval"].asInt64() : 0) *
                           eventUnitSeconds(rule["unit"].isIntegral() ? rule["unit"].asInt() : 0);
  const BackupResult last = manager.getLastBackupResult();
  if (last.last_backup_time != 0) {
    const uint64_t now = static_cast<uint64_t>(nowSeconds());
    TOLV_LOG_INFO("current %llu, diff %d last backup time %llu\n", static_cast<unsigned long long>(now),
                  static_cast<int>(interval), static_cast<unsigned long long>(last.last_backup_time));
    if (now < last.last_backup_time + static_cast<uint64_t>(interval)) return 0;
  }
  found.push_back(policy);
  return 0;
}

int getJsonSchedContent(const BackupPolicy& policy, Json::Value& value) {
  if (policy.sched_content.empty()) return -1;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::string errors;
  const std::string& text = policy.sched_content;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    TOLV_LOG_ERROR("Failed to parse %s as json, policy_id: %llu\n", text.c_str(),
                   static_cast<unsigned long long>(policy.policy_id));
    return -1;
  }
  return 0;
}

int StartBackupProcedure() {
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_IDLE, Json::Value());
  struct Job {
    const char* type;
    bool unique;
  };
  static constexpr Job kJobs[] = {
      {"log_report", true},        {"done_event_report", true}, {"get_running_task_result", false},
      {"long_poll", false},        {"backup_window", true},     {"routine", false},
      {"billing_user_info", true}, {"health_check", false}};
  AsyncEventList& list = AsyncEventList::getInstance();
  for (const Job& job : kJobs) {
    const std::string type = job.type;
    // These two never end while connected: a second copy would hold a worker for good.
    if ((type == "long_poll" || type == "routine") && list.hasEventType(type)) {
      TOLV_LOG_INFO("StartBackupProcedure: %s is already listed, not added again\n", job.type);
      continue;
    }
    AsyncEvent event;
    event.type = type;
    event.unique = job.unique;
    if (type == "routine") event.data["subaction"] = "agent_info";
    list.addEvent(event);
  }
  return 0;
}

int64_t tryAddUpdateBillingEvent() {
  const int64_t since = nowSeconds() - static_cast<int64_t>(BackupDataManager::getInstance().getBillingUpdateTime());
  if (since < kBillingRefreshSeconds) return since;
  AsyncEvent event;
  event.type = "billing_user_info";
  event.unique = true;
  AsyncEventList::getInstance().addEvent(event);
  ThreadCommunicator::getInstance().notifyNewEvent();
  return 0;
}
