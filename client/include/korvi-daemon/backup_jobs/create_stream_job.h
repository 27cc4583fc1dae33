// The step of a backup run that makes sure the dedup stream of the run's backup token is open
// before the images are written: it reuses the daemon's shared stream of that token, asks the
// service to resume a run whose stream was lost with an earlier daemon, or creates the stream on
// the local repository (made anew when the service asked for it or none is there) and waits for
// it. A new, empty repository turns the run into a full backup and clears out earlier versions'
// snapshot rows and snapshots.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job; the shared stream it sets up stays in
// GlobalStream for the image backup. Never throws: failures are JobResponse values, and those
// that the service must hear of are recorded through Helper::handleBackupError.
class CreateStreamJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
