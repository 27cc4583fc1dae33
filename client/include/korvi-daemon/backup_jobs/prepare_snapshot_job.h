// The step of a backup run that provides its snapshots: a version an earlier attempt already
// snapshotted (the first error-free row of the version in the snapshot table) is re-mapped onto
// the disks as they are now; otherwise new snapshots are taken. A snapshot that cannot be
// re-mapped is handed to the snapshot-missing handler, which prepares the run to take it again.
#pragma once

#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/system_db/backup_restore_event.h>

// Runs on the backup/restore worker thread like every job. Never throws: database failures, a
// record that selects nothing or a failed snapshot run give Error; a failed re-map gives Retry
// when the snapshot-missing handler took it over, else Error.
class PrepareSnapshotJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};

// The activity log that a run takes new snapshots: 1115 for a run started by a system event
// (trigger type 3), else 1101, with {"trigger_type", "trigger_event"}; stored, not uploaded.
void insertTaskStartLog(const BackupRestoreEvent& event);
