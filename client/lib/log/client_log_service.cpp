/*
 * Stamps activity records with the current time and hands each to a local store callback, to the
 * upload queue, to both or to neither. The upload side holds two queues, activities and result
 * details, behind one mutex and wakes the communicator after each push; a consumer then moves the
 * records out. A flag set by each hand-over keeps the manager reported as uploading after its
 * queues are drained, until a later pass takes nothing.
 */
#include <korvi-daemon/log/client_log_service.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/state/thread_communicator.h>

namespace {

// A member that reads as a positive integer; anything else (absent, text, negative) does not.
bool hasPositiveId(const Json::Value& event, const char* name) {
  if (!event.isObject() || !event.isMember(name)) return false;
  const Json::Value& id = event[name];
  return (id.isUInt64() && id.asUInt64() > 0) || (id.isInt64() && id.asInt64() > 0);
}

}  // namespace

ClientLogService& ClientLogService::getInstance() {
  static ClientLogService* service = new ClientLogService();  // used by threads until exit
  return *service;
}

void ClientLogService::setInsertLogDBFn(InsertLogFn fn) { insertLogDBFn_ = std::move(fn); }

int ClientLogService::insertActivityLog(Korvi::LogType type, const Json::Value& args, bool upload, bool storeLocal) {
  // Null stands for no arguments and passes. An array or a scalar is refused here, before the
  // record reaches either destination.
  if (!args.isNull() && !args.isObject()) {
    TOLV_LOG_ERROR("unacceptable body type [%d] for log type [%d]\n", static_cast<int>(args.type()),
                   static_cast<int>(type));
    return -1;
  }
  LogData log;
  log.time = static_cast<uint64_t>(tolvkit::getSystemTimestamp().tv_sec);
  log.type = type;
  log.event = args;
  if (storeLocal && insertLogDBFn_) insertLogDBFn_(log);
  if (upload) UploadLogManager::getInstance().insertActivityLog(log);
  return 0;
}

UploadLogManager& UploadLogManager::getInstance() {
  static UploadLogManager* manager = new UploadLogManager();  // used by threads until exit
  return *manager;
}

void UploadLogManager::insertActivityLog(const LogData& log) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    activities_.push_back(log);
  }
  // Notified after the lock is released, so a thread woken by this can take the queue at once.
  ThreadCommunicator::getInstance().notifyNewLog();
}

std::vector<LogData> UploadLogManager::queuedActivitiesForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {activities_.begin(), activities_.end()};
}

void UploadLogManager::insertResultDetailLog(const LogData& log) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resultDetails_.push_back(log);
  }
  ThreadCommunicator::getInstance().notifyNewLog();
}

// Empties the whole queue: a record without a positive task_id is dropped, not kept for later.
// With task ids 5 and 0 queued, the first call hands over 5 and sets the flag; a second call with
// an empty list finds nothing and clears it if no result details wait.
void UploadLogManager::getUploadActivityLog(std::list<LogData>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (LogData& log : activities_)
    if (hasPositiveId(log.event, "task_id")) out.push_back(std::move(log));
  activities_.clear();
  uploading_ = !out.empty() || !resultDetails_.empty();
}

// Unlike activities, details without a positive running_task_id stay queued, where
// getCachedResultDetailLog can still claim them by id.
void UploadLogManager::getUploadResultDetailLog(std::list<LogData>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = resultDetails_.begin(); it != resultDetails_.end();) {
    if (hasPositiveId(it->event, "running_task_id")) {
      out.push_back(std::move(*it));
      it = resultDetails_.erase(it);
    } else {
      ++it;
    }
  }
  uploading_ = !out.empty() || !activities_.empty();
}

void UploadLogManager::getCachedResultDetailLog(std::list<LogData>& out, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = resultDetails_.begin(); it != resultDetails_.end();) {
    const Json::Value& event = it->event;
    if (event.isObject() && event.isMember("id") && event["id"].isUInt64() && event["id"].asUInt64() == id) {
      out.push_back(std::move(*it));
      it = resultDetails_.erase(it);
    } else {
      ++it;
    }
  }
}

bool UploadLogManager::isUploading() {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploading_ || !activities_.empty() || !resultDetails_.empty();
}

int getBackOffSecs(int attempt, int cap) {
  // The cap bounds the exponent, not the seconds: with cap 8, attempt 20 waits 256 to 258 seconds,
  // and attempt 0 waits 1 to 3.
  return static_cast<int>(std::pow(2.0, std::min(attempt, cap)) + std::rand() % 3);
}
