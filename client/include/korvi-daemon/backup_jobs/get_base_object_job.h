// The second step of a backup run: asks the service once per run which earlier version the run
// builds on ("base_objects") and whether it wants a full backup, no linking of dedup images or a
// new repository, and keeps the answer in the event for the later steps.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job. Never throws: a service error gives
// the job chain's service-call response with the event unchanged; a restore event or a failed
// save gives Error.
class GetBaseObjectJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
