// The step of a macOS backup run that moves the data: for every volume group and volume the run's
// snapshot record selects, one image at a time, it copies the member's snapshot onto a virtual disk
// (BackupCmdRunner) while the request pipeline streams every block that disk takes into the dedup
// stream and the backup routine watches the system beside it. Each image ends complete (activity
// logs 7012 and 7013), handed back for a later retry, or given up and marked failed in the record
// (7014). The run's outcome follows from what was backed up, what failed, and whether the service
// or the user stopped it.
//
// Runs on the backup/restore worker thread like every job; one handle at a time. Never throws.
// Results: the rest of the chain's when something was backed up ("partial" on the context when
// something also failed); Retry when a failed image still has tries left; Error when nothing was
// backed up, the cache volume or the image driver cannot be prepared; Postpone or Abort when the
// service stops the run; Cancel when the run is cancelled. Log lines go to "running_task_backup".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <korvi-daemon/backup/image_helper.h>
#include <korvi-daemon/backup/job.h>

class PipelineManager;

class RunPipelineMacJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;

  // Whether the cache folder holds at least one whole request cache of an earlier copy (interval,
  // dynamic interval, small write, LRU): each present one is logged. Existence only.
  static bool checkCacheExist(const std::string& cacheFolder);

  // Mark a member of the run's snapshot record failed ("type" 5; its volumes also get no target
  // partition, -1) in every container with that uuid, and save the record. 0, or -1 after an
  // ERROR line when the record cannot be saved.
  static int setVolumeGroupBackupError(const std::string& containerUuid, const std::string& groupUuid,
                                       BackupContext* ctx);
  static int setVolumeBackupError(const std::string& containerUuid, const std::string& volumeUuid, BackupContext* ctx);

  // One publication of the run's progress for device `deviceId`: the copy's volume progress into
  // the context, the context's progress to the service, and on success the daemon's transfer
  // progress raised. A failed send is logged and otherwise ignored.
  static void publishProgress(BackupContext* ctx, int64_t deviceId);

  // Watches an image's started pipeline until it has finished: a pause of kSupervisePauseMs on
  // the time seam per pass, the progress published on every kProgressEveryPasses-th pass; the
  // pipeline aborted when the run's status is "error" or "cancel", the running task is cancelled
  // or the service stops. Canceled (a PipelineResult) when the task or the service stopped it,
  // otherwise nothing: the image's outcome is then the copy's.
  static std::optional<int> superviseImage(PipelineManager& pipeline, BackupContext* ctx, int64_t deviceId);

  static constexpr int kSupervisePauseMs = 500;
  static constexpr int kProgressEveryPasses = 60;

 private:
  // A PipelineResult of one image.
  int backupImage(const std::string& imageName, const std::string& mountPath, BackupContext* ctx, int64_t deviceId);
  int runKextWithPipeline(const std::string& imageId, BackupContext* ctx, bool cacheExists, int64_t deviceId,
                          ImageHelper::ChargeType chargeType);
};
