// The step of a backup run that deletes the daemon's snapshots of earlier runs: every record of the
// account's snapshot table loses its snapshots on the volumes unless it is the run's own or its
// version is a base of the run, and names borrowed from the system's update snapshot are put back.
// The clean-up is best effort: nothing it meets stops the run.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job; never throws. Results: the rest of the
// chain's, or Error when the records cannot be read.
class RotateSnapshotJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
