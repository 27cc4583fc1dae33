// The step of a backup run that links each base image of the run's snapshot record to the local
// snapshot record of its base version: with the event's link flag off every base is reset; else
// the first record (in table order) of the base version whose status is "complete" or
// "partial_success" is linked, by its id, or by 0 (base kept, local snapshot unused) for a full
// backup; a base version without such a record is reset. Event and record are then stored.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job; never throws. Results: the rest of the
// chain's, or Error when the records cannot be read or stored or the event is not a backup.
class GetBaseSnapshotJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
