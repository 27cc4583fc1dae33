// The step of a backup run that loads the running task's resume information or creates it. A
// resumed run reports its stored progress to the service and, right after an abnormal daemon
// exit, waits once (WaitResume) before it goes on; a resume not to be kept, or one after two or
// more abnormal exits, is dropped and the run cancelled, with the reason recorded for the finish
// report.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job. Consumes the daemon-wide abnormal-exit
// flag on its first run. Never throws: database and settings failures give Error; errors of the
// progress report are logged only.
class UpdateResumeInfoJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
