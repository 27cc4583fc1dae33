// The handlers that tie the held policy's schedule to the backup queue: "backup_window" resumes
// backups held by the policy's backup window (it holds one asynchronous worker until the service
// stops), "daily_backup" queues a backup of the policy, "update_timezone" only logs. None keeps
// state beyond the worker index.
#pragma once

#include <korvi-daemon/event_handlers/async_handler.h>

class BackupWindowHandler : public AsyncHandler {
 public:
  // A pass per backup-window signal (at most 60 s apart) until the service aborts: while the
  // window is closed a paused backup of the policy is recorded once (activity log 1132) and the
  // policy marked; once open, the first paused backup becomes due, with activity log 1133 when its
  // policy was marked. A missing policy is logged and retried at the next pass.
  void handle(const AsyncEvent& event) override;

  // One such pass; exposed so that a pass can be shown without the waiting loop.
  static void checkOnce();
};

class DailyBackupTriggerHandler : public AsyncHandler {
 public:
  // Queues a backup of the held policy as a daily backup (nothing when one is already queued or
  // running); without a policy only logs.
  void handle(const AsyncEvent& event) override;
};

class UpdateTimezoneHandler : public AsyncHandler {
 public:
  void handle(const AsyncEvent& event) override;
};
