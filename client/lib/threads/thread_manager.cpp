#include <korvi-daemon/threads/thread_manager.h>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/threads/async_worker.h>
#include <korvi-daemon/threads/backup_restore_worker.h>
#include <korvi-daemon/threads/schedule_trigger.h>

namespace {

void pollEvents() {
  BackupDataManager& manager = BackupDataManager::getInstance();
  while (!manager.isServiceAbort()) {
    if (AsyncEventList::getInstance().hasWaitingEvent()) ThreadCommunicator::getInstance().notifyNewEvent();
    tolvkit::msleep(1000);
  }
}

}  // namespace

ThreadManager& ThreadManager::getInstance() {
  static ThreadManager manager;
  return manager;
}

ThreadManager::ThreadManager() = default;

ThreadManager::~ThreadManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  // Joinable threads at destruction would end the process.
  BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_STOPPED);
  stopLocked();
}

bool ThreadManager::isRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void ThreadManager::startAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    TOLV_LOG_WARN("ThreadManager: threads already running, start ignored\n");
    return;
  }
  notificationThread_ = std::thread([] { NotificationHelper::getInstance().run(); });
  for (int i = 0; i < kAsyncWorkers; ++i) {
    asyncWorkers_[i] = std::make_unique<AsyncWorker>(i);
    asyncThreads_[i] = std::thread(&AsyncWorker::run, asyncWorkers_[i].get());
  }
  trigger_ = std::make_unique<ScheduleTaskBackupTrigger>();
  triggerThread_ = std::thread(&ScheduleTaskBackupTrigger::run, trigger_.get());
  backupRestoreWorker_ = std::make_unique<BackupRestoreWorker>();
  backupRestoreThread_ = std::thread(&BackupRestoreWorker::run, backupRestoreWorker_.get());
  poller_ = std::thread(pollEvents);
  running_ = true;
}

void ThreadManager::stopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  stopLocked();
}

void ThreadManager::stopLocked() {
  ThreadCommunicator::getInstance().notifyAllThreads();
  for (int i = 0; i < kAsyncWorkers; ++i) {
    asyncThreads_[i].join();
    asyncWorkers_[i].reset();
  }
  triggerThread_.join();
  trigger_.reset();
  backupRestoreThread_.join();
  backupRestoreWorker_.reset();
  poller_.join();
  // Last, so that its final delivery covers what the others pushed while stopping.
  notificationThread_.join();
  running_ = false;
}
