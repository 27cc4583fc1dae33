// The handler of one restore attempt, made for one task by the backup/restore worker and used once
// from its thread. It announces the restore (activity log, service status), runs the restore
// pipeline until it has finished or must stop, and puts the service status back to idle. No file
// is restored: the pipeline's stages only log. Nothing throws of its own.
#pragma once

#include <memory>

#include <korvi-daemon/backup/file_restore_context.h>
#include <korvi-daemon/state/service_handler.h>

class FileRestoreHandler : public RunningTaskHandler {
 public:
  FileRestoreHandler();
  ~FileRestoreHandler() override;

  // An EventAction: 0 when the attempt is over (also when the service cancelled the task), 1 to
  // try again later while the task is not running yet.
  int handle(BackupRestoreEvent& event) override;

 private:
  // Runs the pipeline and waits for it, asking it to abort when the attempt must stop; a finished
  // pipeline is left only once the log uploader has nothing left to upload.
  void startWorkers();
  bool mustStop();
  bool checkRestoreCompleted();
  int updateDoneIds();

  std::unique_ptr<FileRestoreContext> ctx_;
};
