// The handlers that bring the daemon's copy of what the service wants up to date:
// "update_task" replaces the held backup policy and recomputes the next scheduled backup;
// "update_running_task" brings the backup/restore event list in line with the service's running
// tasks, refreshing the policy first when they changed. Each sets its first-update guard in the
// data manager only when it got through all its steps.
//
// Errors: a failed request or a reply element the record readers cannot read leaves handle() as
// that exception; nothing of a failed running-task run reaches the event list.
#pragma once

#include <vector>

#include <korvi-daemon/event_handlers/async_handler.h>
#include <korvi-daemon/state/running_task.h>

class UpdateTaskHandler : public AsyncHandler {
 public:
  void handle(const AsyncEvent& event) override;
};

class UpdateRunningTaskHandler : public AsyncHandler {
 public:
  void handle(const AsyncEvent& event) override;

  // Refills the list from the service; 0, every failure thrown.
  int pullRunningTaskList();
  // Whether the local events' (running task id, status) pairs differ from the pulled ones.
  bool isRunningTaskChanged();

 private:
  std::vector<DetailRunningTask> tasks_;
};
