/*
 * Copies one APFS volume or volume group into an image by publishing a disk through the kernel
 * extension and running asr onto it. startBackup splits the image name into container and member
 * ids, copyImage does the device, disk and asr steps, and startBackup then cleans up and settles
 * the result. The outcome travels in result_, which copyImage sets to Done only after its last
 * step. With cacheCbt the disk must already hold the base version and takes the changes; without
 * it the disk is formatted first and copied in full.
 */
#include <algorithm>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/image_backup/backup_cmd.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db.h>

namespace image_copy_run {
namespace {

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace
}  // namespace image_copy_run

using backup_log::kRunComponent;

int BackupCmdRunner::startBackup(const std::string& imageName, bool cacheCbt) {
  if (imageName.find('_') == std::string::npos || imageName.find(".img") == std::string::npos) {
    BACKUP_LOG_ERROR(kRunComponent, "image name '%s' format wrong, stop backup...", imageName.c_str());
    // Failed rather than Retry, because another run would meet the same name.
    result_ = PipelineResult::Failed;
    return -1;
  }
  const std::string imageId = ImageHelper::getImageUUID(imageName);
  // A negative sequence becomes 0; the number is used only to file the read statistics.
  const int sequence = std::max(ImageHelper::getImageSequence(imageName), 0);
  const size_t split = imageId.find('_');
  const std::string containerUuid = imageId.substr(0, split);
  // An id "A_B" gives container A and member B. Without an underscore `split` is npos, so the
  // whole id is the container and the member stays empty; adding 1 to npos would wrap to 0 and
  // return the whole id as the member.
  const std::string memberUuid = split == std::string::npos ? std::string() : imageId.substr(split + 1);
  BACKUP_LOG_INFO(kRunComponent, "image uuid '%s' container uuid '%s' post uuid '%s'", imageId.c_str(),
                  containerUuid.c_str(), memberUuid.c_str());
  const SnapshotInfo record = context_ != nullptr ? context_->getSnapshotInfo() : SnapshotInfo();
  APFSContainer container;
  if (imageId.empty() || !record.getAPFSContainerByUuid(containerUuid, container)) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot get correct container");
    result_ = PipelineResult::Failed;
    return -1;
  }
  BACKUP_LOG_INFO(kRunComponent, "start process image '%s', cache_cbt %d", imageName.c_str(), cacheCbt ? 1 : 0);
  // Same shape as the names from CacheFolder::getCacheFolderName: image id A_B and record 7 give
  // A_B_7.
  const std::string deviceName = imageId + "_" + std::to_string(record.id);

  copyImage(imageName, deviceName, cacheCbt, record, container, memberUuid);

  // Runs after a failed full copy too, since result_ is not looked at yet.
  if (!cacheCbt) recordReadStatistics(imageId, sequence);
  // After a successful copy the device is already gone, as copyImage removes it itself. This
  // cleans up after its early returns, and it tries the removal again when that was the step that
  // failed.
  if (result_.load() != PipelineResult::Done) {
    if (isAbort()) {
      abortDevice();
    } else {
      removeDevice();
    }
  }
  // A copy that reached its end stays done: the join raises the abort flag also after the copy's last step.
  if (result_.load() != PipelineResult::Done) {
    // The order matters: an abort wins over an asr error, so a canceled copy that also lacked disk
    // access ends as Canceled. Missing full disk access is Failed because repeating the copy
    // cannot grant it; the remaining errors are worth a Retry.
    if (isAbort()) {
      result_ = PipelineResult::Canceled;
    } else if (lastAsrResult_.code == ASRResultCode::NeedFullDiskAccess) {
      result_ = PipelineResult::Failed;
    } else {
      result_ = PipelineResult::Retry;
    }
  }
  return result_.load() == PipelineResult::Done ? 0 : -1;
}

// Runs the whole copy and reports only through result_: an early return leaves it without Done,
// and startBackup takes that as the sign to clean up. canceled() is asked between steps, so that a
// cancel stops the copy before the next one begins.
void BackupCmdRunner::copyImage(const std::string& imageName, const std::string& deviceName, bool cacheCbt,
                                const SnapshotInfo& record, APFSContainer& container, const std::string& memberUuid) {
  if (canceled()) return;
  if (addDevice(imageName, deviceName, container.total_size, cacheCbt) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "addDevice with kext failed, stop backup");
    return;
  }
  const int deviceId = deviceId_;
  std::string published;
  if (IOController::getInstance().getMediaName(deviceId, published) != 0) return;
  BACKUP_LOG_INFO(kRunComponent, "add device succ, device: %s, id %d", published.c_str(), deviceId);
  if (canceled()) return;
  // The disk is found by its media name, so this text must match the name under which the
  // published device appears; otherwise the lookup below fails.
  const std::string mediaName = "TolvDisk " + published + " Media";
  std::string secondSlice;
  if (cmdRunner_.getDiskNameFromMediaName(mediaName, diskName_, secondSlice) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "get disk name from media name '%s' failed, stop backup", mediaName.c_str());
    return;
  }
  BACKUP_LOG_INFO(kRunComponent, "kext container '%s'", diskName_.c_str());
  BackupCmd::BaseGroupMap baseGroups;
  BackupCmd::BaseVolumeMap baseVolumes;
  TargetVolumeMap targets;
  if (cacheCbt) {
    if (canceled()) return;
    if (cmdRunner_.getContainerDiskName(diskName_, containerDisk_) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "get apfs container disk failed, stop backup");
      return;
    }
    if (canceled()) return;
    if (BackupCmd::getBaseContainerInfo(record, container, imageName, baseGroups, baseVolumes) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "failed to get base snapshot info");
      return;
    }
    if (canceled()) return;
    if (getTargetDiskVolumeInfo(targets) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "failed to get target disk info with hdiutil disk %s", containerDisk_.c_str());
      return;
    }
    // Compares the volumes really on the disk with those of the base version before asr writes
    // anything: an incremental restore works only onto a target that still holds the snapshot it
    // starts from.
    if (BackupCmd::checkTargetAndBaseContainer(context_, baseVolumes, baseGroups, imageName, container, targets) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "check target with base container error, stop backup");
      return;
    }
    if (canceled()) return;
    // A failure here or in the unmount below is only logged, and the copy goes on.
    if (disableTargetVolumeUtils(targets) < 0)
      BACKUP_LOG_WARN(kRunComponent, "disable utils on target volume failed..");
    if (canceled()) return;
    if (cmdRunner_.unmountDisk(containerDisk_, 0) != 0) {
      BACKUP_LOG_WARN(kRunComponent, "umount disk '%s' before format failed", containerDisk_.c_str());
    }
  } else {
    if (canceled()) return;
    // Formatting must come before the container lookup, which needs the APFS container it creates.
    // The branch above must not format, or the base data that the changes build on would be lost.
    if (cmdRunner_.formatDiskAPFS(diskName_) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "format disk '%s' to apfs failed, stop backup", diskName_.c_str());
      return;
    }
    if (canceled()) return;
    if (cmdRunner_.getContainerDiskName(diskName_, containerDisk_) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "get apfs container disk failed, stop backup");
      return;
    }
  }
  // memberUuid is looked for among the groups and then among the stand-alone volumes. Both loops
  // take references, so that the asr steps can write into the entries of `container`.
  for (APFSVolumeGroup& group : container.apfs_volume_groups) {
    if (group.uuid != memberUuid) continue;
    BACKUP_LOG_INFO(kRunComponent, "asr volume group '%s'...", group.uuid.c_str());
    if (doVolumeGroupASR(cacheCbt, imageName, group, baseGroups, targets) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "Volume Group ASR failed, backup error");
      return;
    }
    break;
  }
  for (APFSVolume& volume : container.apfs_volumes) {
    if (volume.uuid != memberUuid) continue;
    BACKUP_LOG_INFO(kRunComponent, "asr volume '%s'...", volume.identifier.c_str());
    if (doVolumeASR(cacheCbt, imageName, volume, baseVolumes) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "Volume ASR failed, backup error");
      return;
    }
    break;
  }
  if (canceled()) return;
  disableTargetVolumeUtils(targets);
  // Done waits for the removal: if it fails, result_ is left as it is and startBackup does its own
  // cleanup.
  if (removeDevice() < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "error while remove device");
    return;
  }
  result_ = PipelineResult::Done;
}

// Files the statistics under version, image id and sequence, then rotates the records of that
// image. Errors are only logged, so they do not change the result of the copy, and the rotation
// runs even when the insert failed.
void BackupCmdRunner::recordReadStatistics(const std::string& imageId, int sequence) {
  const std::string versionId = std::to_string(context_->getEventInfo().version_id);
  Json::Value statistics(Json::objectValue);
  IOController::getInstance().getNewCacheMeta(statistics);
  if (SystemDB::insertDynamicCacheRecord(versionId, imageId, std::to_string(sequence),
                                         image_copy_run::compact(statistics)) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Failed to insertDynamicCacheRecord with version_id '%s', image_name '%s'",
                     versionId.c_str(), imageId.c_str());
  }
  if (SystemDB::checkAndRotateDynamicCacheRecord(imageId) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Failed to checkAndRotateDynamicCacheRecord with version_id '%s', image_name '%s'",
                     versionId.c_str(), imageId.c_str());
  }
}

// Copies one stand-alone volume from its snapshot. The incremental way needs
// target_partition_number to be set already; the full way creates the target volume and learns the
// number from its identifier.
int BackupCmdRunner::doVolumeASR(bool cacheCbt, const std::string& imageName, APFSVolume& volume,
                                 const BackupCmd::BaseVolumeMap& baseVolumes) {
  ASRCmdRunner* asr = asrRunnerOf(imageName);
  if (asr == nullptr) {
    BACKUP_LOG_ERROR(kRunComponent, "no asr runner for image '%s'", imageName.c_str());
    return -1;
  }
  if (cacheCbt) {
    const auto base = baseVolumes.find(volume.uuid);
    const std::string from = base == baseVolumes.end() ? std::string() : base->second.snapshot_id;
    // Container disk5 and partition 2 give the target disk5s2.
    const std::string target = containerDisk_ + "s" + std::to_string(volume.target_partition_number);
    const ASRResult result = asr->executeASRFromTo(volume.identifier, target, from, volume.snapshot_id);
    if (result.code != ASRResultCode::Success) {
      BACKUP_LOG_ERROR(kRunComponent, "do asr from to failed, source '%s', target '%s', rc %d",
                       volume.identifier.c_str(), target.c_str(), static_cast<int>(result.code));
      handleASRError(result, volume.alias_name);
      return -1;
    }
    return 0;
  }
  if (canceled()) return -1;
  std::string newVolume;
  if (cmdRunner_.createAPFSVolume(containerDisk_, kTempVolumeName, newVolume) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Format apfs volume failed, skip '%s' backup", volume.identifier.c_str());
    return -1;
  }
  if (canceled()) return -1;
  const ASRResult result = asr->executeASRTo(volume.identifier, newVolume, volume.snapshot_id);
  if (result.code != ASRResultCode::Success) {
    BACKUP_LOG_ERROR(kRunComponent, "do asr to failed, source '%s', target '%s', rc %d", volume.identifier.c_str(),
                     newVolume.c_str(), static_cast<int>(result.code));
    handleASRError(result, volume.alias_name);
    return -1;
  }
  int disk = -1;
  int partition = -1;
  parseIdentifier(newVolume, disk, partition);
  // A name such as disk5s2 yields partition 2. If the number stays -1 the finished copy is given
  // up, since an incremental copy builds its target's name from it.
  if (partition == -1) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot get partition number with volume_id %s", newVolume.c_str());
    return -1;
  }
  volume.target_partition_number = partition;
  // `volume` belongs to startBackup's local container, which is dropped on return, so the number
  // must also be handed to the context to outlast this run of the copy.
  context_->setTargetPartitionNumber(volume.identifier, partition);
  return 0;
}
