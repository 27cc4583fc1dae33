// The step of a backup run that makes sure the disks still look as the run's snapshot record saw
// them: the recorded layout and the one read now must be equal apart from what changes between
// reads without changing the disks (used sizes, image and snapshot names, snapshot UUIDs, mount
// paths, verdicts and exclusion reasons). When they differ the run is set up to take its snapshots
// again and handed back for another try. Once passed, the run's event remembers it, and retries of
// the run skip the check.
#pragma once

#include <korvi-daemon/backup/job.h>

struct DiskLayout;

// Runs on the backup/restore worker thread like every job; never throws. Results: the rest of the
// chain's on success, Retry when the snapshots are to be retaken, Error when the layout cannot be
// read or a record cannot be stored.
class CheckDeviceSpecConsistencyJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;

  // The layout with those fields cleared in containers, groups and every volume.
  static DiskLayout normalized(DiskLayout layout);
};
