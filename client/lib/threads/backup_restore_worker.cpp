#include <korvi-daemon/threads/backup_restore_worker.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include <json/value.h>

#include <tolvkit/config/config.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/event_handlers/async_handler.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/platform/power.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/service_handler.h>

#include "threads_log.h"

#define WORKER_LOG_INFO(fmt, ...) \
  THREADS_LOG("backup_restore_worker", ::Logger::LEVEL_INFO, "[INFO]", fmt __VA_OPT__(, ) __VA_ARGS__)
#define WORKER_LOG_ERROR(fmt, ...) \
  THREADS_LOG("backup_restore_worker", ::Logger::LEVEL_ERROR, "[ERROR]", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int kRetryTimeout = 30;
constexpr int kCustomTimeout = 300;
constexpr int kResumeTimeout = 900;
constexpr int kDisconnectTimeout = 1800;

// The agent configuration's bound on every delay of a returned task, in seconds; 0 when it sets none.
int configuredDelayLimit() {
  const tolvkit::Path path = tolvkit::getConfigPath();
  if (!path.exists()) return 0;
  Config config(path.posix_str());
  const std::string text = config[BackupRestoreWorker::kDelayLimitSetting];
  if (text.empty()) return 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value <= 0 || value > kDisconnectTimeout) {
    WORKER_LOG_ERROR("%s '%s' is no number of seconds from 1 to %d, ignored\n", BackupRestoreWorker::kDelayLimitSetting,
                     text.c_str(), kDisconnectTimeout);
    return 0;
  }
  return static_cast<int>(value);
}

bool isFinished(int action) { return action == EVENT_ACTION_NO_WAIT || action == EVENT_ACTION_DONE; }

}  // namespace

BackupRestoreWorker::BackupRestoreWorker(HandlerFactory factory) : factory_(std::move(factory)) {
  if (!factory_) factory_ = Helper::createRunningTaskHandler;
}

void BackupRestoreWorker::setEventTimeout() {
  const int limit = configuredDelayLimit();
  const auto bounded = [limit](int seconds) { return limit > 0 && limit < seconds ? limit : seconds; };
  const int retry = bounded(kRetryTimeout);
  const int custom = bounded(kCustomTimeout);
  const int resume = bounded(kResumeTimeout);
  const int disconnect = bounded(kDisconnectTimeout);
  BackupRestoreEventList& list = BackupRestoreEventList::getInstance();
  list.setRetryTimeout(retry);
  list.setCustomTimeout(custom);
  list.setResumeTimeout(resume);
  list.setDisconnectTimeout(disconnect);
  WORKER_LOG_INFO("Event retry timeout is %d seconds\n", retry);
  WORKER_LOG_INFO("Event custom timeout is %d seconds\n", custom);
  WORKER_LOG_INFO("Event resume timeout is %d seconds\n", resume);
  WORKER_LOG_INFO("Event disconnect timeout is %d seconds\n", disconnect);
}

void BackupRestoreWorker::run() {
  WORKER_LOG_INFO("BackupRestoreWorker: start to run\n");
  setEventTimeout();
  BackupDataManager& manager = BackupDataManager::getInstance();
  for (;;) {
    tolvkit::msleep(1000);
    if (manager.isServiceAbort()) break;
    runOne();
  }
  WORKER_LOG_INFO("BackupRestoreWorker: stop\n");
}

bool BackupRestoreWorker::runOne() {
  BackupRestoreEvent event;
  if (!BackupRestoreEventList::getInstance().getNextEvent(event)) return false;
  process(event);
  return true;
}

void BackupRestoreWorker::process(BackupRestoreEvent& event) {
  BackupRestoreEventList& list = BackupRestoreEventList::getInstance();
  BackupDataManager& manager = BackupDataManager::getInstance();
  if (event.event_type == EVENT_TYPE_BACKUP &&
      !(manager.updateTaskEventGuardFinished() && manager.updateRunningTaskEventGuardFinished())) {
    WORKER_LOG_INFO(
        "Task setting or Running task does not sync yet. In order to make sure device uuid & task uuid are unique "
        "and event is updated. Retry event.\n");
    list.returnEvent(event, EVENT_ACTION_RETRY);
    return;
  }
  WORKER_LOG_INFO("BackupRestoreWorker: event info: %s\n", event.toLogString().c_str());
  if (!Platform::currentPower().proceedBackup()) {
    list.returnEvent(event, EVENT_ACTION_RETRY);
    return;
  }
  std::unique_ptr<RunningTaskHandler> handler;
  try {
    handler.reset(factory_(static_cast<EventType>(event.event_type)));
  } catch (const std::exception& e) {
    WORKER_LOG_ERROR("return event due to: [%s]\n", e.what());
    list.returnEvent(event, EVENT_ACTION_RETRY);
    return;
  }
  if (!handler) {
    // Left in the list it would come back after every restart and never run.
    WORKER_LOG_ERROR("No handler for event type %d, remove event %s\n", event.event_type, event.toLogString().c_str());
    list.removeEvent(event);
    return;
  }
  try {
    runTask(*handler, event);
  } catch (const tolvkit::exception::Exception& e) {
    WORKER_LOG_ERROR("return event due to: [%s]\n", e.what());
    list.returnEvent(event, EVENT_ACTION_RETRY);
  } catch (const std::exception& e) {
    WORKER_LOG_ERROR("return event due to: [%s]\n", e.what());
    list.returnEvent(event, EVENT_ACTION_RETRY);
  } catch (...) {
    WORKER_LOG_ERROR("return event due to: [not a standard exception]\n");
    list.returnEvent(event, EVENT_ACTION_RETRY);
  }
}

void BackupRestoreWorker::runTask(RunningTaskHandler& handler, BackupRestoreEvent& event) {
  const Platform::Power& power = Platform::currentPower();
  const bool backup = event.event_type == EVENT_TYPE_BACKUP;
  if (backup) {
    WORKER_LOG_INFO("Set power state busy\n");
    power.setPowerState(true);
  }
  const int action = handler.handle(event);
  if (backup && action != EVENT_ACTION_RETRY && action != EVENT_ACTION_CUSTOM_WAIT) {
    WORKER_LOG_INFO("Clear power state\n");
    power.setPowerState(false);
  }
  BackupDataManager& manager = BackupDataManager::getInstance();
  BackupRestoreEventList& list = BackupRestoreEventList::getInstance();
  if (isFinished(action)) {
    manager.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, Json::Value());
    manager.clearTransferProgress();
    list.removeEvent(event);
  } else if (manager.isDisconnected()) {
    list.returnEvent(event, EVENT_ACTION_DISCONNECTED);
  } else {
    list.returnEvent(event, static_cast<EventAction>(action));
  }
}
