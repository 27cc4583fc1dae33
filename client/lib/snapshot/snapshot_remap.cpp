#include <korvi-daemon/snapshot/snapshot_remap.h>

#include <algorithm>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/snapshot/snapshot_run.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/volume_info/volume_info_manager.h>

#include "snapshot_log.h"

namespace Snapshot {

namespace {

const char* const kRemapAction = "remap snapshot";

bool snapshotOrBackupFailed(APFSVolumeTYPE type) {
  return type == APFSVolumeTYPE::SnapshotFail || type == APFSVolumeTYPE::BackupFail;
}

std::string joinKeys(const std::vector<std::string>& keys, const char* empty) {
  if (keys.empty()) return empty;
  std::string joined;
  for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
  return joined;
}

const std::string& keyOf(const APFSContainer& item) { return item.uuid; }
const std::string& keyOf(const APFSVolumeGroup& item) { return item.uuid; }
const std::string& keyOf(const APFSVolume& item) { return item.uuid; }
const std::string& keyOf(const PhysicalStore& item) { return item.identifier; }

// A stored item the disks no longer show: marked, and fatal only when it held something to back up.
template <typename Item>
bool remapLost(BackupContext* ctx, Item& stored, const std::vector<Item>& current, std::string& errorVolumeName) {
  std::vector<std::string> currentKeys;
  for (const Item& item : current) currentKeys.push_back(keyOf(item));
  const std::string keys = joinKeys(currentKeys, "{ }");
  std::vector<std::string> names;
  const bool needed = needBackup(stored, names);
  markAsResumeMismatch(stored);
  if (!needed) {
    SNAPSHOT_LOG_WARN("fail to find key '%s' in '%s'", keyOf(stored).c_str(), keys.c_str());
    return true;
  }
  SNAPSHOT_LOG_ERROR("fail to find key '%s' in '%s'", keyOf(stored).c_str(), keys.c_str());
  errorVolumeName = joinKeys(names, "");
  Helper::handleBackupError(ctx, kRemapAction, Korvi::Agent::RemapVolumeFail("%s", "uuid not found"), 0);
  return false;
}

template <typename Item>
bool remapAll(BackupContext* ctx, const std::vector<Item>& current, std::vector<Item>& stored,
              std::string& errorVolumeName) {
  for (Item& item : stored) {
    const auto match = std::find_if(current.begin(), current.end(),
                                    [&](const Item& candidate) { return keyOf(candidate) == keyOf(item); });
    const bool ok = match != current.end() ? remap(ctx, *match, item, errorVolumeName)
                                           : remapLost(ctx, item, current, errorVolumeName);
    if (!ok) return false;
  }
  return true;
}

template <typename T>
bool copyIfDiffers(const T& from, T& to) {
  if (from == to) return false;
  to = from;
  return true;
}

}  // namespace

int remapSnapshot(BackupContext* ctx, SnapshotInfo& info, std::string& errorVolumeName) {
  VolumeInfoManager manager;
  DiskLayout layout;
  if (retryDiskLayoutInit(manager, layout) != 0) {
    SNAPSHOT_LOG_ERROR("Cannot initialize VolumeInfoManager");
    return -1;
  }
  if (!remapDeviceSpec(ctx, info, layout, errorVolumeName)) {
    SNAPSHOT_LOG_ERROR("fail to remap device spec");
    return -1;
  }
  return 0;
}

bool remapDeviceSpec(BackupContext* ctx, SnapshotInfo& info, const DiskLayout& current, std::string& errorVolumeName) {
  DiskLayout& stored = info.device_spec.disk_layout;
  if (!remapAll(ctx, current.apfs_containers, stored.apfs_containers, errorVolumeName)) return false;
  stored.disk_images = current.disk_images;
  return true;
}

bool remap(BackupContext* ctx, const APFSContainer& current, APFSContainer& stored, std::string& errorVolumeName) {
  if (current.bus_protocol != stored.bus_protocol || current.total_size != stored.total_size ||
      current.apfs_volumes.size() != stored.apfs_volumes.size() ||
      current.apfs_volume_groups.size() != stored.apfs_volume_groups.size() ||
      current.physical_stores.size() != stored.physical_stores.size()) {
    SNAPSHOT_LOG_WARN("found diff between APFSContainer");
    SNAPSHOT_LOG_WARN("source: %s", current.toJson().toStyledString().c_str());
    SNAPSHOT_LOG_WARN("target: %s", stored.toJson().toStyledString().c_str());
  }
  if (!remapAll(ctx, current.apfs_volumes, stored.apfs_volumes, errorVolumeName)) return false;
  if (!remapAll(ctx, current.apfs_volume_groups, stored.apfs_volume_groups, errorVolumeName)) return false;
  if (!remapAll(ctx, current.physical_stores, stored.physical_stores, errorVolumeName)) return false;
  copyIfDiffers(current.bus_protocol, stored.bus_protocol);
  copyIfDiffers(current.total_size, stored.total_size);
  copyIfDiffers(current.identifier, stored.identifier);
  return true;
}

bool remap(BackupContext* ctx, const APFSVolumeGroup& current, APFSVolumeGroup& stored, std::string& errorVolumeName) {
  if (current.is_boot_volume_group != stored.is_boot_volume_group) {
    SNAPSHOT_LOG_WARN("found is_boot_volume_group diff between APFSVolumeGroup");
  }
  if (snapshotOrBackupFailed(stored.type)) {
    ctx->setStatus("partial");
    return true;
  }
  if (!remapAll(ctx, current.apfs_volumes, stored.apfs_volumes, errorVolumeName)) return false;
  copyIfDiffers(current.is_boot_volume_group, stored.is_boot_volume_group);
  return true;
}

bool remap(BackupContext*, const PhysicalStore& current, PhysicalStore& stored, std::string&) {
  if (current.size != stored.size) SNAPSHOT_LOG_WARN("found size diff between PhysicalStore");
  copyIfDiffers(current.size, stored.size);
  copyIfDiffers(current.identifier, stored.identifier);
  return true;
}

bool remap(BackupContext* ctx, const APFSVolume& current, APFSVolume& stored, std::string& errorVolumeName) {
  const std::string storedOnEntry = stored.toJson().toStyledString();
  if (snapshotOrBackupFailed(stored.type)) {
    ctx->setStatus("partial");
    return true;
  }
  std::string reason;
  if (current.role == stored.role && current.file_system == stored.file_system &&
      remapAPFSSnapshot(current.identifier, current.mount_path, stored.snapshot_id, stored.snapshot_uuid, reason)) {
    bool changed = copyIfDiffers(current.disk_number, stored.disk_number);
    changed = copyIfDiffers(current.partition_number, stored.partition_number) || changed;
    changed = copyIfDiffers(current.alias_name, stored.alias_name) || changed;
    changed = copyIfDiffers(current.identifier, stored.identifier) || changed;
    changed = copyIfDiffers(current.mount_path, stored.mount_path) || changed;
    if (changed) {
      SNAPSHOT_LOG_INFO("remap APFSVolume");
      SNAPSHOT_LOG_INFO("source: %s", current.toJson().toStyledString().c_str());
      SNAPSHOT_LOG_INFO("target: %s", storedOnEntry.c_str());
    }
    return true;
  }
  if (stored.type == APFSVolumeTYPE::Backup || stored.type == APFSVolumeTYPE::ResumeMismatch) {
    SNAPSHOT_LOG_ERROR("fail to remap APFSVolume");
    SNAPSHOT_LOG_ERROR("source: %s", current.toJson().toStyledString().c_str());
    SNAPSHOT_LOG_ERROR("target: %s", stored.toJson().toStyledString().c_str());
    errorVolumeName = stored.alias_name;
    if (reason.empty()) {
      Helper::handleBackupError(ctx, kRemapAction, Korvi::Agent::RemapVolumeFail("%s", "APFSVolume remap fail"), 0);
    } else {
      Helper::handleBackupError(ctx, kRemapAction, Korvi::Agent::RemapSnapshotFail("%s", reason.c_str()), 0);
    }
    stored.type = APFSVolumeTYPE::ResumeMismatch;
    return false;
  }
  SNAPSHOT_LOG_WARN("fail to remap APFSVolume");
  SNAPSHOT_LOG_WARN("source: %s", current.toJson().toStyledString().c_str());
  SNAPSHOT_LOG_WARN("target: %s", stored.toJson().toStyledString().c_str());
  stored.type = APFSVolumeTYPE::ResumeMismatch;
  return true;
}

bool remapAPFSSnapshot(const std::string& identifier, const std::string& mountPath, const std::string& snapshotId,
                       const std::string& snapshotUuid, std::string& reason) {
  if (snapshotId.empty()) return true;
  if (!snapshotUuid.empty()) {
    const std::string found = getSnapshotIdFromUuid(mountPath, snapshotUuid);
    if (found.empty()) {
      SNAPSHOT_LOG_INFO("cannot find snapshot with uuid '%s' at mount path '%s'", snapshotUuid.c_str(),
                        mountPath.c_str());
      reason = "snapshot not found";
      return false;
    }
    if (found != snapshotId && renameSnapshot(found, snapshotId, mountPath) != 0) {
      reason = "rename snapshot fail";
      return false;
    }
  }
  CmdRunner runner;
  if (runner.isVolumeHasSnapshot(identifier, snapshotId)) return true;
  reason = "snapshot not found";
  return false;
}

bool needBackup(const SnapshotInfo& info) {
  for (const APFSContainer& container : info.device_spec.disk_layout.apfs_containers) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (group.type == APFSVolumeTYPE::Backup) return true;
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      if (volume.type == APFSVolumeTYPE::Backup) return true;
    }
  }
  return false;
}

bool needBackup(const APFSContainer& container, std::vector<std::string>& names) {
  bool needed = false;
  for (const APFSVolumeGroup& group : container.apfs_volume_groups) needed = needBackup(group, names) || needed;
  for (const APFSVolume& volume : container.apfs_volumes) needed = needBackup(volume, names) || needed;
  return needed;
}

bool needBackup(const APFSVolumeGroup& group, std::vector<std::string>& names) {
  if (group.type != APFSVolumeTYPE::Backup) return false;
  for (const APFSVolume& member : group.apfs_volumes) names.push_back(member.alias_name);
  return true;
}

bool needBackup(const APFSVolume& volume, std::vector<std::string>& names) {
  if (volume.type != APFSVolumeTYPE::Backup) return false;
  names.push_back(volume.alias_name);
  return true;
}

bool needBackup(const PhysicalStore&, std::vector<std::string>&) { return false; }

void markAsResumeMismatch(APFSContainer& container) {
  for (APFSVolume& volume : container.apfs_volumes) markAsResumeMismatch(volume);
  for (APFSVolumeGroup& group : container.apfs_volume_groups) markAsResumeMismatch(group);
}

void markAsResumeMismatch(APFSVolumeGroup& group) {
  group.type = APFSVolumeTYPE::ResumeMismatch;
  for (APFSVolume& member : group.apfs_volumes) markAsResumeMismatch(member);
}

void markAsResumeMismatch(APFSVolume& volume) { volume.type = APFSVolumeTYPE::ResumeMismatch; }

void markAsResumeMismatch(PhysicalStore&) {}

}  // namespace Snapshot
