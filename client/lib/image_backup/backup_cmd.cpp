#include <korvi-daemon/image_backup/backup_cmd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db.h>

namespace BackupCmd {
namespace {

using backup_log::kRunComponent;

constexpr size_t kMostReadSlots = 9600;
constexpr uint64_t kSlotBytes = 65536;

bool isBackedUp(APFSVolumeTYPE type) { return type == APFSVolumeTYPE::Backup; }

// The member uuid of "<container uuid>_<member uuid>[_{n}].img".
std::string memberUuid(const std::string& imageName) {
  const std::string id = ImageHelper::getImageUUID(imageName);
  const size_t split = id.find('_');
  return split == std::string::npos ? std::string() : id.substr(split + 1);
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void assign(BackupContext* context, APFSVolume& volume, TargetVolumeInfo& target, int partition) {
  target.used = true;
  volume.target_partition_number = partition;
  if (context != nullptr) context->setTargetPartitionNumber(volume.identifier, partition);
}

void snapshotMissing(const std::string& volumeName) {
  Json::Value params(Json::objectValue);
  params["volume_name"] = volumeName;
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_SNAPSHOT_MISSING_FULL_BACKUP, params, false, true);
}

// Matches the current members with the base group's by position: false as soon as one cannot be.
bool matchGroup(BackupContext* context, const APFSVolumeGroup& base, APFSVolumeGroup& group, TargetVolumeMap& targets) {
  for (size_t i = 0; i < group.apfs_volumes.size(); ++i) {
    const APFSVolume& baseMember = base.apfs_volumes[i];
    const auto target = targets.find(baseMember.target_partition_number);
    if (target == targets.end()) {
      BACKUP_LOG_ERROR(kRunComponent, "volume '%s' not in target with partition '%d', full backup",
                       baseMember.identifier.c_str(), baseMember.target_partition_number);
      return false;
    }
    const std::string name = !baseMember.snapshot_id.empty() ? baseMember.snapshot_id : base.snapshot_id;
    const bool sameRole = target->second.roles == static_cast<uint32_t>(baseMember.role);
    if (base.snapshot_id.rfind(kSystemUpdateSnapshotPrefix, 0) == 0 && baseMember.role == kApfsRoleSystem && sameRole) {
      assign(context, group.apfs_volumes[i], target->second, target->first);
      continue;
    }
    if (holds(target->second.snapshots, name) && sameRole) {
      assign(context, group.apfs_volumes[i], target->second, target->first);
      continue;
    }
    BACKUP_LOG_WARN(kRunComponent, "dst role '%d', dst snapshot size '%d', base role '%d', base snapshot '%s'",
                    static_cast<int>(target->second.roles), static_cast<int>(target->second.snapshots.size()),
                    baseMember.role, name.c_str());
    snapshotMissing(getVolumeNameList(base));
    return false;
  }
  return true;
}

// Takes back the numbers a failed group gave, from its first member on.
void undoGroup(BackupContext* context, APFSVolumeGroup& group, TargetVolumeMap& targets) {
  for (APFSVolume& member : group.apfs_volumes) {
    if (member.target_partition_number < 1) break;
    const auto target = targets.find(member.target_partition_number);
    if (target != targets.end()) target->second.used = false;
    member.target_partition_number = -1;
    if (context != nullptr) context->setTargetPartitionNumber(member.identifier, -1);
  }
}

}  // namespace

int getBaseContainerInfo(const SnapshotInfo& snapshotInfo, const APFSContainer& container, const std::string& imageName,
                         BaseGroupMap& baseGroups, BaseVolumeMap& baseVolumes) {
  const auto entry = snapshotInfo.base_images.find(imageName);
  if (entry == snapshotInfo.base_images.end()) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot find image name '%s' in base images", imageName.c_str());
    return -1;
  }
  if (entry->second.base_snapshot_id <= 0) return 0;
  const std::string id = ImageHelper::getImageUUID(imageName);
  const std::string containerUuid = id.substr(0, id.find('_'));
  const std::string member = memberUuid(imageName);
  SnapshotInfo base;
  if (SystemDB::getSnapshotByID(entry->second.base_snapshot_id, base) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Failed to get snapshot info by id '%llu'",
                     static_cast<unsigned long long>(entry->second.base_snapshot_id));
    return -1;
  }
  for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
    if (!isBackedUp(group.type) || group.uuid != member) continue;
    APFSVolumeGroup found;
    if (base.getAPFSVolumeGroupByUuid(containerUuid, group.uuid, found)) {
      baseGroups[group.uuid] = found;
    } else {
      BACKUP_LOG_ERROR(kRunComponent, "cannot find volume_group uuid '%s' in base", group.uuid.c_str());
    }
  }
  for (const APFSVolume& volume : container.apfs_volumes) {
    if (!isBackedUp(volume.type) || volume.uuid != member) continue;
    APFSVolume found;
    if (base.getAPFSVolumeByUuid(containerUuid, volume.uuid, found)) {
      baseVolumes[volume.uuid] = found;
    } else {
      BACKUP_LOG_ERROR(kRunComponent, "cannot find volume uuid '%s' in base", volume.uuid.c_str());
    }
  }
  return 0;
}

int checkTargetAndBaseContainer(BackupContext* context, const BaseVolumeMap& baseVolumes,
                                const BaseGroupMap& baseGroups, const std::string& imageName, APFSContainer& container,
                                TargetVolumeMap& targets) {
  const std::string member = memberUuid(imageName);
  for (APFSVolumeGroup& group : container.apfs_volume_groups) {
    if (!isBackedUp(group.type) || group.uuid != member) continue;
    const auto base = baseGroups.find(group.uuid);
    // The group's copy pairs its members with the base group's: without a base group of the same members it
    // cannot run; failing the image lets its retries end in a full copy.
    if (base == baseGroups.end()) {
      BACKUP_LOG_ERROR(kRunComponent, "volume group '%s' not in base snapshot, full backup", group.uuid.c_str());
      return -1;
    }
    if (base->second.apfs_volumes.size() != group.apfs_volumes.size()) {
      BACKUP_LOG_ERROR(kRunComponent, "volume group base has volume size %d, current size %d, do full backup",
                       static_cast<int>(base->second.apfs_volumes.size()), static_cast<int>(group.apfs_volumes.size()));
      return -1;
    }
    if (!matchGroup(context, base->second, group, targets)) {
      undoGroup(context, group, targets);
      return -1;
    }
  }
  for (APFSVolume& volume : container.apfs_volumes) {
    if (!isBackedUp(volume.type) || volume.uuid != member) continue;
    const auto base = baseVolumes.find(volume.uuid);
    if (base == baseVolumes.end()) {
      BACKUP_LOG_INFO(kRunComponent, "volume '%s' not in base snapshot, full backup", volume.identifier.c_str());
      continue;
    }
    const APFSVolume& baseVolume = base->second;
    const auto target = targets.find(baseVolume.target_partition_number);
    if (target == targets.end()) {
      BACKUP_LOG_INFO(kRunComponent, "volume '%s' not in target with partition '%d', full backup",
                      baseVolume.identifier.c_str(), baseVolume.target_partition_number);
      continue;
    }
    if (!holds(target->second.snapshots, baseVolume.snapshot_id) ||
        target->second.roles != static_cast<uint32_t>(baseVolume.role)) {
      snapshotMissing(baseVolume.alias_name);
      BACKUP_LOG_ERROR(kRunComponent, "dst role '%d', dst snapshot size '%d', base role '%d', bae snapshot '%s'",
                       static_cast<int>(target->second.roles), static_cast<int>(target->second.snapshots.size()),
                       baseVolume.role, baseVolume.snapshot_id.c_str());
      return -1;
    }
    assign(context, volume, target->second, target->first);
  }
  return 0;
}

int getDynamicIntervalCache(const std::string& imageId, std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
  intervals.clear();
  std::vector<Json::Value> records;
  if (SystemDB::getDynamicCacheList(imageId, records) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Error on get dynamic cache");
    return -1;
  }
  std::map<uint64_t, uint64_t> totals;
  for (const Json::Value& record : records) {
    if (!record.isObject()) continue;
    for (const std::string& name : record.getMemberNames()) {
      const Json::Value& count = record[name];
      if (!count.isConvertibleTo(Json::uintValue) && !count.isUInt64()) continue;
      totals[std::strtoull(name.c_str(), nullptr, 10)] += count.asUInt64();
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> slots(totals.begin(), totals.end());
  if (slots.size() > kMostReadSlots) {
    std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    slots.resize(kMostReadSlots);
    std::sort(slots.begin(), slots.end());
  }
  for (const auto& [offset, reads] : slots) {
    if (!intervals.empty() && intervals.back().first + intervals.back().second == offset) {
      intervals.back().second += kSlotBytes;
    } else {
      intervals.emplace_back(offset, kSlotBytes);
    }
  }
  return 0;
}

int checkAndResizeImageFile(const std::string& path, uint64_t size, bool& truncated) {
  struct stat st {};
  if (::access(path.c_str(), F_OK) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot find image file on '%s', check template!", path.c_str());
    return -1;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot get file info of '%s' while checking cache", path.c_str());
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) == size) return 0;
  BACKUP_LOG_INFO(kRunComponent, "truncate file size from %llu to %llu", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(size));
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "truncate image file failed, errno %d", errno);
    return -1;
  }
  // The file alone: a sync of every file system waits on any disk being mounted, such as one this run publishes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) ::sync();
  if (fd >= 0) ::close(fd);
  if (::lstat(path.c_str(), &st) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot get file info of '%s' while checking cache", path.c_str());
    return -1;
  }
  BACKUP_LOG_INFO(kRunComponent, "after truncate, file size %llu", static_cast<unsigned long long>(st.st_size));
  truncated = true;
  return 0;
}

}  // namespace BackupCmd
