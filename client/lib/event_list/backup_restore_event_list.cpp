#include <korvi-daemon/event_list/backup_restore_event_list.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <tolvkit/time/time.h>

#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/running_task.h>
#include <korvi-daemon/system_db/system_db.h>

#include "event_list_log.h"

namespace {

std::mutex backupEventListMutex;
std::unique_ptr<BackupRestoreEventList> backupEventList;

uint32_t backupEventNow() { return static_cast<uint32_t>(tolvkit::getSystemTimestamp().tv_sec); }

bool isQueuedBackup(const BackupRestoreEvent& event) {
  return event.event_type != EVENT_TYPE_NONE && event.event_type != EVENT_TYPE_RESTORE;
}

bool isPausedEvent(const BackupRestoreEvent& event) { return event.next_retry_time == BackupRestoreEvent::kNeverRetry; }

const char* runningStatusName(int32_t status) {
  static thread_local std::string name;
  name = convertRunningTaskStatus(static_cast<RunningTaskStatus>(status));
  return name.c_str();
}

}  // namespace

BackupRestoreEventList& BackupRestoreEventList::getInstance() {
  std::lock_guard<std::mutex> lock(backupEventListMutex);
  if (!backupEventList) backupEventList = std::make_unique<BackupRestoreEventList>();
  return *backupEventList;
}

void BackupRestoreEventList::rebuildInstanceForTesting() {
  std::lock_guard<std::mutex> lock(backupEventListMutex);
  backupEventList.reset();
}

BackupRestoreEventList::BackupRestoreEventList() { load(); }

void BackupRestoreEventList::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.clear();
  running_.clear();
  nextId_ = 1;
  std::list<BackupRestoreEvent> stored;
  const bool loaded = SystemDB::getBackupRestoreEventList(stored) == 0;
  if (!loaded) EVENT_LIST_LOG_WARN("BackupRestoreEventList SystemDB::getBackupRestoreEventList failed\n");
  for (BackupRestoreEvent& event : stored) {
    if (event.id == 0) {
      // A damaged row reads as a cleared event, which would run as a restore: keep the row for
      // inspection, never queue it.
      EVENT_LIST_LOG_WARN("BackupRestoreEventList skips a stored event that does not read back\n");
      continue;
    }
    if (loaded) EVENT_LIST_LOG_INFO("BackupRestoreEventList initial add event: '%s'\n", event.toLogString().c_str());
    nextId_ = std::max(nextId_, event.id + 1);
    idle_.push_back(std::move(event));
  }
  idsPastStoredRows_ = false;
  moveIdsPastStoredRows();
}

void BackupRestoreEventList::moveIdsPastStoredRows() {
  // Rows that did not load (damaged, or after a failed read) still hold their ids; a new event
  // must not replace one. Until the table answers, every add asks again.
  uint64_t largest = 0;
  if (SystemDB::getLargestBackupRestoreEventId(largest) != 0) return;
  nextId_ = std::max(nextId_, largest + 1);
  idsPastStoredRows_ = true;
}

void BackupRestoreEventList::addEvent(BackupRestoreEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  addEventLocked(event);
}

void BackupRestoreEventList::addEventLocked(BackupRestoreEvent& event) {
  if (!idsPastStoredRows_) moveIdsPastStoredRows();
  event.id = nextId_++;
  EVENT_LIST_LOG_INFO("Add event: %s\n", event.toLogString().c_str());
  idle_.push_back(event);
  if (SystemDB::addBackupRestoreEvent(event) != 0) EVENT_LIST_LOG_WARN("SystemDB::addBackupRestoreEvent failed\n");
}

bool BackupRestoreEventList::getNextEvent(BackupRestoreEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  return findNextEvent(event, true);
}

bool BackupRestoreEventList::findBackupEvent(BackupRestoreEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isQueuedBackup(running_)) {
    event = running_;
    return true;
  }
  return findNextEvent(event, false);
}

bool BackupRestoreEventList::findNextEvent(BackupRestoreEvent& event, bool take) {
  if (idle_.empty()) return false;
  const uint32_t now = backupEventNow();
  struct Excluded {
    uint64_t id;
    uint64_t policyId;
    int32_t type;
  };
  std::vector<Excluded> excluded;
  auto best = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    const auto heldBackup =
        std::find_if(excluded.begin(), excluded.end(), [](const Excluded& e) { return e.type == EVENT_TYPE_BACKUP; });
    if (heldBackup != excluded.end() && it->event_type == EVENT_TYPE_BACKUP) {
      EVENT_LIST_LOG_DEBUG(
          "exclude backup event(policy_id: %llu) because of previous backup event(policy_id: %llu) has been "
          "processing\n",
          static_cast<unsigned long long>(it->policy.policy_id), static_cast<unsigned long long>(heldBackup->policyId));
      excluded.push_back({it->id, it->policy.policy_id, it->event_type});
      continue;
    }
    if (it->next_retry_time != 0 && it->next_retry_time > now) {
      excluded.push_back({it->id, it->policy.policy_id, it->event_type});
      continue;
    }
    if (best == idle_.end() || compareEventStatus(*best, *it)) best = it;
  }
  if (best == idle_.end()) return false;
  event = *best;
  event.next_retry_time = 0;
  if (take) {
    idle_.erase(best);
    running_ = event;
  }
  return true;
}

uint32_t BackupRestoreEventList::getNextRetryTime(EventAction action) const {
  const uint32_t now = backupEventNow();
  switch (action) {
    case EVENT_ACTION_RETRY: return now + static_cast<uint32_t>(retryTimeout_);
    case EVENT_ACTION_DISCONNECTED: return now + static_cast<uint32_t>(disconnectTimeout_);
    case EVENT_ACTION_CUSTOM_WAIT: return now + static_cast<uint32_t>(customTimeout_);
    case EVENT_ACTION_WAIT_UNTIL_STARTED: return BackupRestoreEvent::kNeverRetry;
    case EVENT_ACTION_RESUME_LATER: return now + static_cast<uint32_t>(resumeTimeout_);
    default: return now;
  }
}

void BackupRestoreEventList::updateDedupTokenAndStatus(BackupRestoreEvent& event, const std::string& token) {
  if (token.empty()) {
    event.dedup_stream_token.clear();
    event.dedup_token_status = 0;
  } else if (token != event.dedup_stream_token) {
    event.dedup_stream_token = token;
    event.dedup_token_status = 1;
  }
}

void BackupRestoreEventList::returnEvent(BackupRestoreEvent& event, EventAction action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.id != running_.id) return;
  std::string token = running_.dedup_stream_token;
  event.next_retry_time = getNextRetryTime(action);
  event.running_task_status = (action == EVENT_ACTION_DISCONNECTED || action == EVENT_ACTION_WAIT_UNTIL_STARTED)
                                  ? RUNNING_TASK_PAUSING
                                  : running_.running_task_status;
  const auto duplicate = std::find_if(idle_.begin(), idle_.end(), [&event](const BackupRestoreEvent& idle) {
    return idle.running_task_id != 0 && idle.running_task_id == event.running_task_id;
  });
  if (duplicate != idle_.end()) {
    EVENT_LIST_LOG_INFO("Merge event: %s\n", duplicate->toLogString().c_str());
    token = duplicate->dedup_stream_token;
    event.running_task_status = duplicate->running_task_status;
    // The duplicate lives on in the returned event; its own row would queue the task twice after
    // a restart.
    if (SystemDB::removeBackupRestoreEvent(*duplicate) != 0)
      EVENT_LIST_LOG_WARN("returnEvent SystemDB::removeBackupRestoreEvent failed: %llu\n",
                          static_cast<unsigned long long>(duplicate->id));
    idle_.erase(duplicate);
  }
  updateDedupTokenAndStatus(event, token);
  const auto after =
      std::find_if(idle_.begin(), idle_.end(), [&event](const BackupRestoreEvent& idle) { return idle.id > event.id; });
  idle_.insert(after, event);
  EVENT_LIST_LOG_INFO("Return event: %s\n", event.toLogString().c_str());
  running_.clear();
}

void BackupRestoreEventList::removeEvent(const BackupRestoreEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (SystemDB::removeBackupRestoreEvent(event) != 0)
    EVENT_LIST_LOG_WARN("removeEventInternal SystemDB::removeBackupRestoreEvent failed\n");
  const auto idle =
      std::find_if(idle_.begin(), idle_.end(), [&event](const BackupRestoreEvent& e) { return e.id == event.id; });
  if (idle != idle_.end()) {
    EVENT_LIST_LOG_INFO("Remove event: %s\n", idle->toLogString().c_str());
    idle_.erase(idle);
  } else if (running_.id == event.id) {
    EVENT_LIST_LOG_INFO("Remove event: %s\n", running_.toLogString().c_str());
    running_.clear();
  }
}

void BackupRestoreEventList::removeEventById(unsigned long long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto idle = std::find_if(idle_.begin(), idle_.end(), [id](const BackupRestoreEvent& e) { return e.id == id; });
  if (idle != idle_.end()) idle_.erase(idle);
}

void BackupRestoreEventList::clearIdleEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const BackupRestoreEvent& event : idle_) {
    if (SystemDB::removeBackupRestoreEvent(event) != 0)
      EVENT_LIST_LOG_WARN("remove idle event failed: %llu\n", static_cast<unsigned long long>(event.id));
  }
  idle_.clear();
}

void BackupRestoreEventList::clearAllEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.clear();
  running_.clear();
  if (SystemDB::removeAllBackupRestoreEvent() != 0)
    EVENT_LIST_LOG_WARN("clearAllEvents SystemDB::removeAllBackupRestoreEvent failed\n");
}

bool BackupRestoreEventList::contains(const DetailRunningTask& detail) {
  const RunningTask& task = detail.running_task;
  const auto idle = std::find_if(idle_.begin(), idle_.end(),
                                 [&task](const BackupRestoreEvent& e) { return e.running_task_id == task.id; });
  if (idle != idle_.end()) {
    idle->running_task_status = task.status;
    updateDedupTokenAndStatus(*idle, task.dedup_stream_token);
    if (task.status == RUNNING_TASK_RUNNING) {
      EVENT_LIST_LOG_INFO("Running task '%llu' status changed into running, update event content\n",
                          static_cast<unsigned long long>(task.id));
      idle->next_retry_time = 0;
      if (task.type == EVENT_TYPE_BACKUP) {
        idle->version_id = static_cast<int64_t>(task.version_id);
        idle->result_id = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(task.result_id)));
      } else {
        idle->total_size = detail.file_restore_task.total_size;
        idle->current_size = detail.file_restore_task.current_size;
      }
    } else if (task.status == RUNNING_TASK_CANCELING || task.status == RUNNING_TASK_ERROR) {
      EVENT_LIST_LOG_INFO("Running task '%llu' status changed into canceling or error, update event time and status\n",
                          static_cast<unsigned long long>(task.id));
      idle->next_retry_time = 0;
    }
    return true;
  }
  if (running_.running_task_id == task.id) {
    EVENT_LIST_LOG_INFO("Update running task '%llu' status from '%s' to '%s'\n",
                        static_cast<unsigned long long>(task.id), runningStatusName(running_.running_task_status),
                        runningStatusName(task.status));
    running_.running_task_status = task.status;
    updateDedupTokenAndStatus(running_, task.dedup_stream_token);
    return true;
  }
  return false;
}

void BackupRestoreEventList::updateEventFromServer(const std::vector<DetailRunningTask>& tasks) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = [&tasks](uint64_t runningTaskId) {
    return std::any_of(tasks.begin(), tasks.end(),
                       [runningTaskId](const DetailRunningTask& t) { return t.running_task.id == runningTaskId; });
  };
  for (BackupRestoreEvent& event : idle_) {
    if (event.running_task_id == 0 || known(event.running_task_id)) continue;
    event.next_retry_time = 0;
    event.running_task_status = RUNNING_TASK_CANCELING;
    EVENT_LIST_LOG_INFO("Idle running task '%llu' status changed into canceling, update event time and status\n",
                        static_cast<unsigned long long>(event.running_task_id));
  }
  if (running_.running_task_id != 0 && !known(running_.running_task_id)) {
    running_.next_retry_time = 0;
    running_.running_task_status = RUNNING_TASK_CANCELING;
    EVENT_LIST_LOG_INFO("Running task '%llu' status changed into canceling, update event time and status\n",
                        static_cast<unsigned long long>(running_.running_task_id));
  }
  if (tasks.empty()) return;
  BackupPolicy policy;
  if (BackupDataManager::getInstance().getBackupPolicy(policy) != 0) {
    EVENT_LIST_LOG_ERROR("Failed to get any policy\n");
    return;
  }
  for (const DetailRunningTask& detail : tasks) {
    if (contains(detail)) continue;
    const RunningTask& task = detail.running_task;
    if (task.type != EVENT_TYPE_BACKUP && task.type != EVENT_TYPE_RESTORE) continue;
    BackupRestoreEvent event;
    event.running_task_id = task.id;
    event.policy = policy;
    event.result_id = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(task.result_id)));
    event.running_task_status = task.status;
    event.version_id = static_cast<int64_t>(task.version_id);
    event.event_type = task.type;
    if (task.type == EVENT_TYPE_BACKUP) {
      event.main_account_id = std::to_string(task.main_account_id);
      event.trigger_type = detail.backup_task.trigger_type;
      event.trigger_event = detail.backup_task.trigger_event;
      updateDedupTokenAndStatus(event, task.dedup_stream_token);
    } else {
      const FileRestoreTask& restore = detail.file_restore_task;
      event.encryption = restore.encryption;
      event.total_size = restore.total_size;
      event.current_size = restore.current_size;
      event.destination = restore.destination;
      event.conflict_handle = restore.conflict_handle;
    }
    addEventLocked(event);
  }
}

bool BackupRestoreEventList::isRunningTaskChanged(const std::vector<DetailRunningTask>& tasks) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint64_t, int32_t> held;
  for (const BackupRestoreEvent& event : idle_)
    if (event.running_task_id != 0) held[event.running_task_id] = event.running_task_status;
  if (running_.event_type != EVENT_TYPE_NONE && running_.running_task_id != 0)
    held[running_.running_task_id] = running_.running_task_status;
  if (held.empty() || tasks.empty()) return held.empty() != tasks.empty();
  for (const DetailRunningTask& detail : tasks) {
    const auto pair = held.find(detail.running_task.id);
    if (pair == held.end() || pair->second != detail.running_task.status) return true;
    held.erase(pair);
  }
  return !held.empty();
}

void BackupRestoreEventList::startIdleEvent(const std::function<bool(const BackupRestoreEvent&)>& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BackupRestoreEvent& event : idle_)
    if ((!filter || filter(event)) && !isPausedEvent(event)) event.next_retry_time = 0;
}

bool BackupRestoreEventList::resumeBackupEventFromPaused(BackupPolicy& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BackupRestoreEvent& event : idle_) {
    if (!isQueuedBackup(event) || !isPausedEvent(event)) continue;
    event.next_retry_time = 0;
    EVENT_LIST_LOG_INFO("resumeBackupEventFromPaused policy_id:%llu\n",
                        static_cast<unsigned long long>(event.policy.policy_id));
    policy = event.policy;
    return true;
  }
  return false;
}

bool BackupRestoreEventList::isPausedInIdleEventList(unsigned long long policyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(idle_.begin(), idle_.end(), [policyId](const BackupRestoreEvent& e) {
    return e.policy.policy_id == policyId && isQueuedBackup(e) && isPausedEvent(e);
  });
}

bool BackupRestoreEventList::hasBackupEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(idle_.begin(), idle_.end(), isQueuedBackup) || isQueuedBackup(running_);
}

void BackupRestoreEventList::updateRunningTaskId(unsigned long long eventId, unsigned long long runningTaskId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_.id == eventId) running_.running_task_id = runningTaskId;
}

unsigned long long BackupRestoreEventList::getRunningTaskId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.running_task_id;
}

bool BackupRestoreEventList::isRunningTaskRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.running_task_status == RUNNING_TASK_RUNNING;
}

bool BackupRestoreEventList::isRunningTaskCancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.running_task_status == RUNNING_TASK_CANCELING;
}

bool BackupRestoreEventList::isRunningTaskErrorOccured() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.running_task_status == RUNNING_TASK_ERROR;
}

bool BackupRestoreEventList::isRunningTaskPausing() {
  uint64_t policyId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.event_type != EVENT_TYPE_BACKUP) return false;
    policyId = running_.policy.policy_id;
  }
  return BackupDataManager::getInstance().isPolicyPausedByBackupWindow(policyId);
}

void BackupRestoreEventList::updateRunningEventType(unsigned long long eventId, EventType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_.id == eventId) running_.event_type = type;
}

EventType BackupRestoreEventList::getRunningEventType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<EventType>(running_.event_type);
}

void BackupRestoreEventList::setRetryTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  retryTimeout_ = seconds;
}

void BackupRestoreEventList::setDisconnectTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnectTimeout_ = seconds;
}

void BackupRestoreEventList::setCustomTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  customTimeout_ = seconds;
}

void BackupRestoreEventList::setResumeTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  resumeTimeout_ = seconds;
}

std::list<BackupRestoreEvent> BackupRestoreEventList::idleEventsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

BackupRestoreEvent BackupRestoreEventList::runningEventForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}
