// The daemon's fixed set of worker threads: the notification thread, ten asynchronous-event
// workers, the schedule trigger, the backup/restore worker and a one-second event poller. Threads
// never get a stop command: every loop ends on the data manager's service-abort flag, which must
// be set before stopAll; stopAll then wakes every waiter and joins them all.
//
// Thread-safe: one mutex serialises startAll and stopAll for their whole run, joins included; no
// worker takes it. The manager records whether it runs: startAll while running and stopAll while
// stopped do nothing.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <thread>

class AsyncWorker;
class BackupRestoreWorker;
class ScheduleTaskBackupTrigger;

class ThreadManager {
 public:
  static constexpr int kAsyncWorkers = 10;

  // The process-wide manager, created on first use and never destroyed before exit.
  static ThreadManager& getInstance();

  ThreadManager();
  // Stops what still runs: raises the abort flag when needed.
  ~ThreadManager();
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // Starts thirteen threads and the poller with fresh worker objects (ids 0 to 9).
  void startAll();
  // Wakes every waiter, joins every thread and destroys the worker objects; returns when all ended.
  void stopAll();
  bool isRunning();

 private:
  void stopLocked();

  std::mutex mutex_;
  bool running_ = false;
  std::thread poller_;
  std::array<std::unique_ptr<AsyncWorker>, kAsyncWorkers> asyncWorkers_;
  std::array<std::thread, kAsyncWorkers> asyncThreads_;
  std::unique_ptr<ScheduleTaskBackupTrigger> trigger_;
  std::thread triggerThread_;
  std::unique_ptr<BackupRestoreWorker> backupRestoreWorker_;
  std::thread backupRestoreThread_;
  std::thread notificationThread_;
};
