// The one thread that runs the persisted backup and restore tasks, one at a time: once a second it
// takes the next due task, runs the running-task handler of its type and removes the task or gives
// it back with the delay the handler's result asks for. Backups wait until the task settings and
// the running tasks are in line with the service after a connection.
#pragma once

#include <functional>

#include <korvi-daemon/system_db/backup_restore_event.h>

class RunningTaskHandler;

class BackupRestoreWorker {
 public:
  // Makes the handler of a task type; null for a type without one. The worker owns what it returns.
  using HandlerFactory = std::function<RunningTaskHandler*(EventType type)>;

  // Handlers come from Helper::createRunningTaskHandler unless `factory` is given.
  explicit BackupRestoreWorker(HandlerFactory factory = {});

  // Thread body: returns once the service-abort flag is set. Never throws.
  void run();
  // One iteration's work after the pause: takes the next due task and runs or returns it; false
  // when no task was due.
  bool runOne();
  // Sets and logs the list's delays: retry 30 s, custom 300 s, resume 900 s, disconnect 1800 s, each at most
  // what the agent configuration (config.txt of the working space) sets as kDelayLimitSetting, in seconds from
  // 1 to 1800; that setting is for tests that drive whole runs through the program, and a value out of range is
  // logged and ignored. Read once per call.
  static void setEventTimeout();

  static constexpr const char* kDelayLimitSetting = "backup_event_delay_limit";

 private:
  void process(BackupRestoreEvent& event);
  void runTask(RunningTaskHandler& handler, BackupRestoreEvent& event);

  HandlerFactory factory_;
};
