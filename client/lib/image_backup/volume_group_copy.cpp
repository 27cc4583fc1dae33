#include <string>

#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/utility/agent_errors.h>

using backup_log::kRunComponent;

ASRCmdRunner* BackupCmdRunner::asrRunnerOf(const std::string& imageName) {
  const auto found = asrRunners_.find(ImageHelper::getImageUUID(imageName));
  return found == asrRunners_.end() ? nullptr : found->second.get();
}

bool BackupCmdRunner::canceled() {
  if (!isAbort()) return false;
  BACKUP_LOG_ERROR(kRunComponent, "backup is canceled");
  return true;
}

int BackupCmdRunner::doVolumeGroupASR(bool cacheCbt, const std::string& imageName, APFSVolumeGroup& group,
                                      const BackupCmd::BaseGroupMap& baseGroups, TargetVolumeMap& targets) {
  ASRCmdRunner* asr = asrRunnerOf(imageName);
  if (asr == nullptr) {
    BACKUP_LOG_ERROR(kRunComponent, "no asr runner for image '%s'", imageName.c_str());
    return -1;
  }
  return cacheCbt ? copyGroupSinceBase(*asr, group, baseGroups) : copyGroupInFull(*asr, group, targets);
}

int BackupCmdRunner::copyGroupSinceBase(ASRCmdRunner& asr, const APFSVolumeGroup& group,
                                        const BackupCmd::BaseGroupMap& baseGroups) {
  // Members are paired with the base group's by position: without a base group of as many members there is
  // nothing to copy from, and the image is failed so that its retries end in a full copy.
  const auto base = baseGroups.find(group.uuid);
  if (base == baseGroups.end() || base->second.apfs_volumes.size() != group.apfs_volumes.size()) {
    BACKUP_LOG_ERROR(kRunComponent, "asr with cbt in volume group '%s' failed", group.uuid.c_str());
    return -1;
  }
  const bool systemUpdate = group.snapshot_id.find(kSystemUpdateSnapshotPrefix) != std::string::npos;
  for (size_t i = 0; i < group.apfs_volumes.size(); ++i) {
    if (canceled()) return -1;
    const APFSVolume& baseMember = base->second.apfs_volumes[i];
    const APFSVolume& member = group.apfs_volumes[i];
    std::string from = base->second.snapshot_id;
    std::string to = group.snapshot_id;
    if (systemUpdate) {
      if (member.role == kApfsRoleSystem) {
        BACKUP_LOG_INFO(kRunComponent, "system role not do cbt in volume '%s'", member.alias_name.c_str());
        continue;
      }
      from = baseMember.snapshot_id;
      to = member.snapshot_id;
    }
    const std::string target = containerDisk_ + "s" + std::to_string(member.target_partition_number);
    const ASRResult result = asr.executeASRFromTo(member.identifier, target, from, to);
    if (result.code != ASRResultCode::Success) {
      BACKUP_LOG_ERROR(kRunComponent, "do asr from to failed, source '%s', target '%s', rc %d",
                       member.identifier.c_str(), target.c_str(), static_cast<int>(result.code));
      handleASRError(result, getVolumeNameList(group));
      BACKUP_LOG_ERROR(kRunComponent, "asr with cbt in volume group '%s' failed", group.uuid.c_str());
      return -1;
    }
  }
  BACKUP_LOG_INFO(kRunComponent, "asr with cbt in volume group '%s' succ", group.uuid.c_str());
  return 0;
}

int BackupCmdRunner::copyGroupInFull(ASRCmdRunner& asr, APFSVolumeGroup& group, TargetVolumeMap& targets) {
  if (canceled()) return -1;
  std::string newVolume;
  if (cmdRunner_.createAPFSVolume(containerDisk_, kTempVolumeName, newVolume) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Format apfs volume failed, skip '%s' backup", group.uuid.c_str());
    return -1;
  }
  std::string systemIdentifier;
  std::string dataIdentifier;
  std::string dataSnapshot;
  APFSVolume* dataMember = nullptr;
  for (APFSVolume& member : group.apfs_volumes) {
    if (member.role == kApfsRoleSystem) {
      systemIdentifier = member.identifier;
    } else {
      dataIdentifier = member.identifier;
      dataSnapshot = member.snapshot_id;
      dataMember = &member;
    }
  }
  if (systemIdentifier.empty()) {
    BACKUP_LOG_ERROR(kRunComponent, "volume group cannot find system volume");
    return -1;
  }
  // asr copies the whole group up to one snapshot name, so the data volume's snapshot carries the group's name
  // for the copy.
  const bool rename = !dataIdentifier.empty() && dataSnapshot != group.snapshot_id;
  if (canceled()) return -1;
  std::string sourceDataPath;
  if (rename) {
    if (cmdRunner_.getMountPathAndMount(dataIdentifier, sourceDataPath) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "cannot get data role volume '%s' mount path", dataIdentifier.c_str());
      return -1;
    }
    const int renamed = renameSnapshot(dataSnapshot, group.snapshot_id, sourceDataPath);
    if (renamed < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "cannot rename volume '%s' snapshot to com.apple....", dataIdentifier.c_str());
      if (renamed == -2 && context_ != nullptr) {
        Helper::handleBackupError(context_, "rename snapshot",
                                  Korvi::Agent::SnapshotNoFoundToRename("trying to rename a non-existing snapshot"), 0);
      }
      return -1;
    }
  }
  if (canceled()) return -1;
  int groupResult = -1;
  const ASRResult result = asr.executeASRTo(systemIdentifier, newVolume, group.snapshot_id);
  if (result.code != ASRResultCode::Success) {
    BACKUP_LOG_ERROR(kRunComponent, "do asr to failed, source '%s', target '%s', rc %d", systemIdentifier.c_str(),
                     newVolume.c_str(), static_cast<int>(result.code));
    handleASRError(result, getVolumeNameList(group));
  } else {
    // The data volume keeps the group's snapshot name: the abort skips the renames back.
    if (canceled()) return -1;
    if (updateVolumeGroupMapping(group, targets) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "update volume group mapping error");
    } else {
      groupResult = 0;
    }
  }
  if (!rename) return groupResult;
  if (renameSnapshot(group.snapshot_id, dataSnapshot, sourceDataPath) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot rename source volume '%s' snapshot back com.tolv....",
                     dataIdentifier.c_str());
  }
  if (canceled()) return -1;
  if (dataMember->target_partition_number == -1) return groupResult;
  int disk = -1;
  int partition = -1;
  parseIdentifier(newVolume, disk, partition);
  const std::string targetData = getIdentifier(disk, dataMember->target_partition_number);
  std::string targetDataPath;
  if (cmdRunner_.getMountPathAndMount(targetData, targetDataPath) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot get mount path of target volume, next backup might do full backup");
    return groupResult;
  }
  if (renameSnapshot(group.snapshot_id, dataSnapshot, targetDataPath) != 0) {
    BACKUP_LOG_ERROR(kRunComponent,
                     "cannot rename target data volume '%s' snapshot back com.tolv...., next backup might do full "
                     "backup",
                     targetData.c_str());
  }
  return groupResult;
}
