// The first step of a backup run: registers the run as a running task at the service and holds
// the chain until the service reports that task running. Registering always ends the attempt
// with Retry; the returned event carries the task's ids and waits in the next attempt.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job. Never throws: a service error gives
// the job chain's service-call response with the event unchanged; a failed save gives Error.
class BackupStartJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
