/*
 * Copies each volume group and stand-alone volume of the backup as one image and turns the results
 * into the answer for the whole run. For each image, three pipeline stages run while the shared
 * command runner feeds them, and a polling loop publishes progress and passes on stops. Finished
 * and abandoned images are noted in the context, so that a repeated run can skip them. Failures
 * are written into the snapshot record, which is read again at the end to tell a full backup from
 * a partial or failed one.
 */
#include <korvi-daemon/image_backup/run_pipeline_mac_job.h>

#include <optional>
#include <string>

#include <json/value.h>

#include <tolvkit/exception/exception.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_routine_runner.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/backup_mac_analyze_worker.h>
#include <korvi-daemon/image_backup/backup_mac_iocall_worker.h>
#include <korvi-daemon/image_backup/backup_mac_rw_worker.h>
#include <korvi-daemon/image_backup/cache_folder.h>
#include <korvi-daemon/kext/cache/lru_cache.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/pipeline/pipeline.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/utility/log_type.h>
#include <korvi-daemon/utility/object_name.h>

#include <korvi-daemon/backup/backup_log.h>

namespace pipeline_job {
namespace {

using backup_log::kRunComponent;

// Batches popped from the disk and not yet written: the bound keeps the copy from racing ahead of
// the stream.
constexpr int kBatchesInFlight = 5;

int outcome(PipelineResult result) { return static_cast<int>(result); }

// Both statuses end the copy of an image. They are told apart only at the end of handle, where
// "cancel" gives Cancel and "error" falls through to Error.
bool statusStops(BackupContext* ctx) {
  const std::string status = ctx->getStatus();
  return status == "error" || status == "cancel";
}

void activityLog(Korvi::LogType type, const std::string& volumeName) {
  Json::Value params(Json::objectValue);
  params["volume_name"] = volumeName;
  ClientLogService::getInstance().insertActivityLog(type, params, false, true);
}

// One member of a container: a volume group or a stand-alone volume.
struct Member {
  // Chooses the log wording and, on failure, which of the two marking methods is called.
  bool group = false;
  std::string containerUuid;
  // Used with containerUuid to find the entry to mark as failed; the image itself is found through
  // imageName.
  std::string uuid;
  std::string imageName;
  std::string volumeName;  // what the activity logs show
  std::string logName;     // what the stop line names
};

// The device of the device record's image that is the member's image; nullopt when the record holds none.
std::optional<int64_t> deviceIdOf(const SnapshotInfo& record, const std::string& imageName) {
  const std::string imageId = ImageHelper::getImageUUID(imageName);
  for (const DeviceSpec::Image& image : record.device_spec.images) {
    // The empty check matters: without it, a member whose name yields no UUID would match an image
    // whose name yields none either, and be stored under that image's device.
    if (!imageId.empty() && ImageHelper::getImageUUID(image.image_name) == imageId) {
      return ImageHelper::getDeviceId(image.image_name);
    }
  }
  return std::nullopt;
}

// The record with a member marked failed, back into the context and the system database.
int storeMarks(BackupContext* ctx, const SnapshotInfo& record) {
  if (ctx->setSnapshotInfo(record, true) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "failed to update snapshot info");
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace pipeline_job

using backup_log::kRunComponent;

// Tells whether the folder holds at least one usable cache. A data file without its index, or the
// reverse, does not count.
bool RunPipelineMacJob::checkCacheExist(const std::string& cacheFolder) {
  struct Cache {
    const char* data;
    const char* index;
    const char* found;
  };
  static const Cache caches[] = {
      {CacheFolder::kIntervalData, CacheFolder::kIntervalIndex, "interval cache find and will used for cbt"},
      {CacheFolder::kDynamicIntervalData, CacheFolder::kDynamicIntervalIndex,
       "dynamic interval cache find and will used for cbt"},
      {CacheFolder::kSmallWriteData, CacheFolder::kSmallWriteIndex, "small write cache find and will used for cbt"},
      {LRUCache::kDataFolderName, CacheFolder::kLruIndex, "lru cache find and will used for cbt"},
  };
  bool any = false;
  for (const Cache& cache : caches) {
    if (CacheFolder::exists(cacheFolder + "/" + cache.data) && CacheFolder::exists(cacheFolder + "/" + cache.index)) {
      BACKUP_LOG_INFO(kRunComponent, "%s", cache.found);
      // No early exit, so that the log names every cache pair that was found.
      any = true;
    }
  }
  return any;
}

// Marks a group and all its member volumes as failed on a copy of the record, then stores the
// copy. If no entry matches, the record is stored unchanged and the result is still 0.
int RunPipelineMacJob::setVolumeGroupBackupError(const std::string& containerUuid, const std::string& groupUuid,
                                                 BackupContext* ctx) {
  SnapshotInfo record = ctx->getSnapshotInfo();
  for (APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
    if (container.uuid != containerUuid) continue;
    for (APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (group.uuid != groupUuid) continue;
      // The final count in handle reads this type, so the mark is what turns a run from full to
      // partial or failed.
      group.type = APFSVolumeTYPE::BackupFail;
      for (APFSVolume& volume : group.apfs_volumes) {
        volume.type = APFSVolumeTYPE::BackupFail;
        volume.target_partition_number = -1;
      }
      break;
    }
  }
  return pipeline_job::storeMarks(ctx, record);
}

// Does the same for a stand-alone volume. Volumes inside groups are not searched, so a group
// member has to be marked through its group.
int RunPipelineMacJob::setVolumeBackupError(const std::string& containerUuid, const std::string& volumeUuid,
                                            BackupContext* ctx) {
  SnapshotInfo record = ctx->getSnapshotInfo();
  for (APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
    if (container.uuid != containerUuid) continue;
    for (APFSVolume& volume : container.apfs_volumes) {
      if (volume.uuid != volumeUuid) continue;
      volume.type = APFSVolumeTYPE::BackupFail;
      volume.target_partition_number = -1;
      break;
    }
  }
  return pipeline_job::storeMarks(ctx, record);
}

void RunPipelineMacJob::publishProgress(BackupContext* ctx, int64_t deviceId) {
  // Brings the runner's latest figures into the context first; the JSON read next would otherwise
  // be stale.
  BackupCmdRunner::getInstance().updateVolumeProgressToBackupContext();
  const Json::Value progress = ctx->getProgressJson();
  // Without a total there is nothing to report yet, and the conversion to a number below relies on
  // the field.
  if (!progress.isMember("total_progress")) return;
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::Int64(deviceId);
  try {
    Json::Value reply;
    Korvi::APIService::getInstance()->send<Korvi::API::ReportProgress>(params, progress, reply);
    // Reached only when the send did not throw, so the local state never shows progress that
    // failed to be sent.
    BackupDataManager::getInstance().setTransferProgress(progress["total_progress"].asDouble());
  } catch (const Korvi::Http::Exception& e) {
    BACKUP_LOG_ERROR(kRunComponent, "exception: %s", e.what());
  } catch (const Korvi::Authentication::Exception& e) {
    BACKUP_LOG_ERROR(kRunComponent, "exception: %s", e.what());
  } catch (const tolvkit::exception::Exception&) {  // NOLINT(bugprone-empty-catch): a report is a courtesy
  }
}

// Runs all images in turn and maps the result to a job response. A retry wins over everything
// else, then a service abort, then a cancel; only after these does the count of good and failed
// members decide.
int RunPipelineMacJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(kRunComponent, "RunPipelineMacJob");
  const BackupRestoreEvent event = ctx->getEventInfo();
  SnapshotInfo record = ctx->getSnapshotInfo();
  // The event carries the stream's token: only its masked form reaches the log.
  BACKUP_LOG_INFO(kRunComponent, "Event info: %s", event.toLogString().c_str());
  // A task cancelled before the start goes to the next job without touching the command runner.
  if (BackupRestoreEventList::getInstance().isRunningTaskCancelled()) return doNext(ctx);

  std::string mountPath;
  if (CacheFolder::getCacheVolumePath(mountPath) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cache volume mount path cannot be get from db");
    return JobResponse::Error;
  }
  BACKUP_LOG_INFO(kRunComponent, "start prepare backupcmd runner");
  BackupCmdRunner& driver = BackupCmdRunner::getInstance();
  if (driver.init(ctx) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Cannot init BackupCmdRunner");
    // The runner is a shared instance, so it is closed on this path too, as on all later ways out.
    driver.close();
    return JobResponse::Error;
  }
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_TRANSFERRING,
                                                  Json::Value());

  // Each member in stored order; false when the image loop must stop (a stop, or a failure mark
  // that cannot be saved), Retry through `retry`.
  bool retry = false;
  const auto handleMember = [&](const pipeline_job::Member& member) {
    const std::string key = parseUuidAndSequence(member.imageName).first;
    // A member that was finished or given up is passed over, so a run repeated after Retry with
    // the same context goes on where it stopped.
    if (ctx->isComplete(key)) return true;
    pipeline_job::activityLog(Korvi::LOG_VOLUME_UPLOAD_STARTED, member.volumeName);
    const char* kind = member.group ? "vg" : "volume";

    int result = pipeline_job::outcome(PipelineResult::Failed);
    if (const std::optional<int64_t> deviceId = pipeline_job::deviceIdOf(record, member.imageName)) {
      result = backupImage(member.imageName, mountPath, ctx, *deviceId);
    } else {
      // Without its device record's image the image has no device to be stored under; it cannot
      // succeed on a retry either.
      BACKUP_LOG_ERROR(kRunComponent, "image '%s' is not in the device spec images", member.imageName.c_str());
    }

    if (result == pipeline_job::outcome(PipelineResult::Canceled)) {
      BACKUP_LOG_ERROR(kRunComponent, "service abort /cancel or error on %s '%s', stop backup", kind,
                       member.logName.c_str());
      // The member is neither marked failed nor completed here; the checks after the loop work out
      // whether this was an abort, a cancel or an error.
      return false;
    }
    if (result == pipeline_job::outcome(PipelineResult::Retry)) {
      BACKUP_LOG_ERROR(kRunComponent, "%s '%s' backup failed", kind, member.uuid.c_str());
      // Counted before the limit is tested, so the failure just seen is included. Once the limit
      // is reached, control drops out of this branch to the code that gives the member up.
      ctx->increaseRetryCount(key);
      if (!ctx->reachRetryLimit(key)) {
        BACKUP_LOG_INFO(kRunComponent, "Return event and wait for backup retry at next time");
        retry = true;
        // Ends the image loop as well, so the members after this one wait for the repeated run.
        return false;
      }
    } else if (result == pipeline_job::outcome(PipelineResult::Failed)) {
      BACKUP_LOG_ERROR(kRunComponent, "%s '%s' backup failed and will not retry", kind, member.uuid.c_str());
    } else {
      ctx->setComplete(key);
      pipeline_job::activityLog(Korvi::LOG_VOLUME_UPLOAD_FINISHED, member.volumeName);
      return true;
    }
    // Given up: counted failed for the run, never tried again in it.
    ctx->setComplete(key);
    pipeline_job::activityLog(Korvi::LOG_VOLUME_UPLOAD_FAILED, member.volumeName);
    const int marked = member.group ? setVolumeGroupBackupError(member.containerUuid, member.uuid, ctx)
                                    : setVolumeBackupError(member.containerUuid, member.uuid, ctx);
    // A member whose mark was not saved would still have type Backup, and the count at the end
    // would take it for a success. Stopping skips that count, so the run cannot end as a good one.
    if (marked != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "Failed to set %s backup error", member.group ? "volume group" : "volume");
      return false;
    }
    return true;
  };

  bool stopped = false;
  for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
    BACKUP_LOG_INFO(kRunComponent, "======handling container '%s'======", container.uuid.c_str());
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      // Members with another type, such as a failed snapshot, are not copied, but they still weigh
      // in the final count.
      if (stopped || group.type != APFSVolumeTYPE::Backup) continue;
      const pipeline_job::Member member{
          true, container.uuid, group.uuid, group.image_name, getVolumeNameList(group), group.uuid};
      stopped = !handleMember(member);
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      if (stopped || volume.type != APFSVolumeTYPE::Backup) continue;
      const pipeline_job::Member member{
          false, container.uuid, volume.uuid, volume.image_name, volume.alias_name, volume.alias_name};
      stopped = !handleMember(member);
    }
    if (stopped) break;
  }
  // Answered before the abort and cancel checks below, and without counting members, since the run
  // is not over.
  if (retry) {
    driver.close();
    return JobResponse::Retry;
  }

  bool backedUp = false;
  bool failed = false;
  if (!stopped) {
    // The local copy dates from before the images were handled and lacks the failure marks, so the
    // record is fetched again. A group still at Backup next to a volume at BackupFail sets both
    // flags, which gives "partial".
    record = ctx->getSnapshotInfo();
    const auto count = [&](APFSVolumeTYPE type) {
      backedUp = backedUp || type == APFSVolumeTYPE::Backup;
      failed = failed || type == APFSVolumeTYPE::SnapshotFail || type == APFSVolumeTYPE::BackupFail;
    };
    for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) count(group.type);
      for (const APFSVolume& volume : container.apfs_volumes) count(volume.type);
    }
  }
  driver.close();

  BackupDataManager& state = BackupDataManager::getInstance();
  // Tested before the cancel state, so a service abort decides the response when both are set.
  if (state.isServiceAbort()) {
    const int reason = state.getServiceAbortReason();
    return reason == 0 || reason == 1 ? JobResponse::Postpone : JobResponse::Abort;
  }
  if (ctx->getStatus() == "cancel" || BackupRestoreEventList::getInstance().isRunningTaskCancelled()) {
    return JobResponse::Cancel;
  }
  // One good member is enough to go on. If all failed, or the loop was stopped, backedUp is still
  // false and the run ends in Error.
  if (backedUp) {
    if (failed) ctx->setStatus("partial");
    return doNext(ctx);
  }
  return JobResponse::Error;
}

// Looks for a cache of this image, settles the charge type from that, and runs the copy. The
// result is a PipelineResult as int, which handle sorts into done, retry, failed or canceled.
int RunPipelineMacJob::backupImage(const std::string& imageName, const std::string& mountPath, BackupContext* ctx,
                                   int64_t deviceId) {
  const std::string imageId = ImageHelper::getImageUUID(imageName);
  std::string folder;
  // A key that names no folder has no cache either: the image is copied in full.
  const bool cacheExists = CacheFolder::getCacheFolderName(imageId, ctx->getSnapshotInfo().id, folder) &&
                           checkCacheExist(mountPath + "/" + folder);
  const ImageHelper::ChargeType chargeType = ImageHelper::getChargeType(ctx, imageId, cacheExists);
  // Ends before any stage is started. Failed rather than Retry means that the member is given up
  // at once.
  if (chargeType == ImageHelper::ChargeType::None) return pipeline_job::outcome(PipelineResult::Failed);
  BACKUP_LOG_INFO(kRunComponent, "====handling image '%s'====", imageName.c_str());
  const int result = runKextWithPipeline(imageId, ctx, cacheExists, deviceId, chargeType);
  if (result != pipeline_job::outcome(PipelineResult::Done))
    BACKUP_LOG_WARN(kRunComponent, "stop while backuping up container");
  return result;
}

// Polls until the pipeline has finished and returns Canceled if a task cancel or service abort was
// seen on the way. An empty result means that neither was seen, not that the copy succeeded.
std::optional<int> RunPipelineMacJob::superviseImage(PipelineManager& pipeline, BackupContext* ctx, int64_t deviceId) {
  std::optional<int> stoppedAs;
  int passes = 0;
  BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
  BackupDataManager& state = BackupDataManager::getInstance();
  while (true) {
    tolvkit::msleep(kSupervisePauseMs);
    // Progress goes out on every kProgressEveryPasses-th pass, before the finish check. An image
    // that ends in fewer passes publishes nothing from here.
    if (++passes == kProgressEveryPasses) {
      publishProgress(ctx, deviceId);
      passes = 0;
    }
    if (pipeline.isFinished()) break;
    if (pipeline_job::statusStops(ctx)) {
      // No result is set for a stop by status, because the caller tests the status again after
      // this loop. The loop itself runs on after an abort until the pipeline reports that it has
      // finished.
      pipeline.setAbort();
    } else if (events.isRunningTaskCancelled()) {
      BACKUP_LOG_INFO(kRunComponent, "backup has been stop from server");
      stoppedAs = pipeline_job::outcome(PipelineResult::Canceled);
      pipeline.setAbort();
    } else if (state.isServiceAbort()) {
      BACKUP_LOG_INFO(kRunComponent, "backup stop by service abort");
      stoppedAs = pipeline_job::outcome(PipelineResult::Canceled);
      pipeline.setAbort();
    }
  }
  return stoppedAs;
}

// Sets up the stages, starts the driver and the pipeline, supervises them and joins everything
// before choosing a result. Once started, there is no early return, so the waits below are reached
// on a stop as well.
int RunPipelineMacJob::runKextWithPipeline(const std::string& imageId, BackupContext* ctx, bool cacheExists,
                                           int64_t deviceId, ImageHelper::ChargeType chargeType) {
  const BackupRestoreEvent event = ctx->getEventInfo();
  const SnapshotInfo record = ctx->getSnapshotInfo();
  std::string imageName;
  // The driver is started and awaited by full image name, while the caller passes only the UUID
  // part, so the name is looked up here.
  for (const auto& [name, base] : record.base_images) {
    if (ImageHelper::getImageUUID(name) == imageId) {
      imageName = name;
      break;
    }
  }
  if (imageName.empty()) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot find image key '%s' in base images", imageId.c_str());
    // Canceled makes handle stop the image loop instead of marking this one member failed and
    // moving on to the next.
    return pipeline_job::outcome(PipelineResult::Canceled);
  }
  if (event.event_type != EVENT_TYPE_BACKUP) {
    BACKUP_LOG_ERROR(kRunComponent, "Not support event type");
    return pipeline_job::outcome(PipelineResult::Canceled);
  }

  BACKUP_LOG_INFO(kRunComponent, "Start to upload snapshot (Note: already disable compress)");
  BackupMacIOCallWorker intake(ctx);
  BackupMacAnalyzeWorker analysis(ctx);
  BackupMacRwWorker writer(ctx, chargeType);
  // Declared after the stages: it waits for them before they go.
  PipelineManager pipeline;
  // The push order is the order of the stages: batches are taken in, analyzed, then written. The
  // pipeline gets plain pointers to these locals.
  pipeline.pushWorker(&intake);
  pipeline.pushWorker(&analysis);
  pipeline.pushWorker(&writer);

  BACKUP_LOG_INFO(kRunComponent, "start run backup command of container");
  BackupCmdRunner& driver = BackupCmdRunner::getInstance();
  BackupRoutineRunner routine;
  routine.startBackupRoutine(ctx);
  driver.backupImage(imageName, cacheExists);
  // Set before process() so that the bound holds from the first batch.
  pipeline.setProcessingObjectMax(pipeline_job::kBatchesInFlight);
  pipeline.process();

  const std::optional<int> stoppedAs = superviseImage(pipeline, ctx, deviceId);

  bool joinFailed = false;
  // The join comes after supervision has ended, and its failure is only noted, so that the routine
  // below is still waited for.
  if (driver.waitBackupImageDone(imageName) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "error while flush index, backup error!");
    joinFailed = true;
  }
  routine.waitBackupRoutineDone();

  // A stop outranks a failed join. If the user cancels and the index flush then fails, the answer
  // is Canceled, and the member is not marked as a failed backup.
  if (stoppedAs) return *stoppedAs;
  if (pipeline_job::statusStops(ctx)) return pipeline_job::outcome(PipelineResult::Canceled);
  if (joinFailed) return pipeline_job::outcome(PipelineResult::Failed);
  // With no stop and a clean join, the driver's own result stands, and it is the one that can ask
  // for a retry.
  return pipeline_job::outcome(driver.getBackupCmdResult());
}
