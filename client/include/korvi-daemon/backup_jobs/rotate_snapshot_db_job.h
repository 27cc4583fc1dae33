// The step of a backup run that forgets the snapshot rows nothing needs any more: of the event's
// account it keeps the run's own row and the rows of the versions the run's images build on
// ("target_version_id" of a member of the event's "base_objects") and deletes every other.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job. Never throws: a failed listing gives
// Error; a row that cannot be deleted is left.
class RotateSnapshotDBJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
