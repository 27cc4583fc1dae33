// The handlers that close the loop with the cloud service's view of the device's work:
// "get_running_task_result" brings the daemon's notion of the last backup up to date from the
// service's latest task result; "done_event_report" tells the service, for as long as the daemon
// runs, which server events are done.
//
// Errors: a failed request or a failed local update leaves handle() as the exception of the
// tolvkit family that the asynchronous worker sorts by class; reply members of an unexpected JSON
// type raise the JSON library's standard exception. Changes made before a failure stay.
#pragma once

#include <korvi-daemon/event_handlers/async_handler.h>

class GetRunningTaskResultHandler : public AsyncHandler {
 public:
  // One GET of the result for the connected device (the event's version id as a query item when
  // not 0). Sets the backed-up flag on a task result, the policy's last success time on a finished
  // backup (the database row, then the held policy: InternalError when either fails) and the last
  // backup time and status from "backup_result".
  void handle(const AsyncEvent& event) override;
};

class DoneEventReportHandler : public AsyncHandler {
 public:
  // Until the service aborts: sends the done server event ids (ascending) in one DELETE and
  // forgets them, or waits at most a second for the next done event. Ids that turn done while a
  // report is under way, or whose report failed, go with the next one.
  void handle(const AsyncEvent& event) override;
};
