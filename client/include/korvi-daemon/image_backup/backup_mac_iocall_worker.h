// The first stage of an image's request pipeline: pops the virtual disks' request batches from the
// kernel extension and hands each, registered with the pipeline manager, to the analysis stage.
// While nothing is queued it backs off through the time seam (1, 2, 4 ... 1024, 2000, 2000 ms),
// and starts again at 1 ms after every batch. It ends on the first empty pop after the image copy
// has its result, so that what the copy's last steps queued is popped first; or on an abort; or on
// a failed pop, which sets the run's status "error". Each pop, and each that found every queue
// empty, is marked in RequestQueueWatch, on which the image driver waits before it takes a disk out.
//
// Thread-safety: run() on the pipeline's stage thread.
#pragma once

#include <korvi-daemon/pipeline/pipeline.h>

class BackupContext;

class BackupMacIOCallWorker : public PipelineWorker {
 public:
  // `context` is borrowed for the stage's life.
  explicit BackupMacIOCallWorker(BackupContext* context);
  ~BackupMacIOCallWorker() override;

  void run() override;

 private:
  BackupContext* context_;
};
