/*
 * Compares the disk layout stored in the run's snapshot record with the one read from the machine
 * now, and lets the chain go on only when they agree. Both are first stripped of the fields a run
 * fills in and then compared as JSON text. On a difference an error handler is called and the job
 * answers Retry if it succeeds; on a match a flag saved in the event lets later passes skip the
 * comparison.
 */
#include <korvi-daemon/image_backup/check_device_spec_consistency_job.h>

#include <string>

#include <tolvkit/exception/exception.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/snapshot/snapshot_run.h>
#include <korvi-daemon/utility/json_utils.h>
#include <korvi-daemon/volume_info/volume_info_manager.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

void clearRunFieldsOfVolume(APFSVolume& volume) {
  volume.type = APFSVolumeTYPE::NotAnalysed;
  volume.exclude_reason = ExcludeReason::None;
  volume.used_size = 0;
  volume.image_name.clear();
  volume.snapshot_id.clear();
  volume.snapshot_uuid.clear();
  volume.mount_path.clear();
}

}  // namespace

// Works on its own copy, so the caller's layout keeps its fields. Volumes sit both directly under
// a container and inside its groups; both places must be cleared, or a snapshot id in one of them
// would count as a changed layout.
DiskLayout CheckDeviceSpecConsistencyJob::normalized(DiskLayout layout) {
  for (APFSContainer& container : layout.apfs_containers) {
    container.used_size = 0;
    for (APFSVolume& volume : container.apfs_volumes) clearRunFieldsOfVolume(volume);
    for (APFSVolumeGroup& group : container.apfs_volume_groups) {
      group.type = APFSVolumeTYPE::NotAnalysed;
      group.exclude_reason = ExcludeReason::None;
      group.image_name.clear();
      group.snapshot_id.clear();
      for (APFSVolume& volume : group.apfs_volumes) clearRunFieldsOfVolume(volume);
    }
  }
  return layout;
}

int CheckDeviceSpecConsistencyJob::handle(BackupContext* ctx) {
  BackupRestoreEvent event = ctx->getEventInfo();
  const SnapshotInfo record = ctx->getSnapshotInfo();
  // Once per run: a retry of the run would otherwise compare against a layout it changed itself
  // (mounted snapshots, renamed group snapshots).
  if (event.consistency_checked) return doNext(ctx);

  DiskLayout current;
  {
    // The inner scope ends the manager before the comparison and the handler run; `current`
    // outlives it.
    VolumeInfoManager manager;
    if (Snapshot::retryDiskLayoutInit(manager, current) < 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "Cannot initialize VolumeInfoManager");
      return JobResponse::Error;
    }
  }
  const std::string recordedText = JsonUtils::ToString(normalized(record.device_spec.disk_layout).toJson());
  const std::string currentText = JsonUtils::ToString(normalized(current).toJson());
  if (recordedText != currentText) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "disklayout inconsistency, retake snapshot\n");
    const std::unique_ptr<BaseErrorHandler> handler =
        Helper::createErrorHandler(Helper::ErrorHandleType::DeviceSpecInConsistency);
    if (!handler) return JobResponse::Error;
    return handler->handle(ctx, tolvkit::exception::Exception(""), 0) >= 0 ? JobResponse::Retry : JobResponse::Error;
  }

  // Set only after a match: on the Retry path this job leaves the flag alone, so the next pass
  // compares again.
  event.consistency_checked = true;
  if (ctx->setEventInfo(event, true) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "failed to update event info\n");
    return JobResponse::Error;
  }
  return doNext(ctx);
}
