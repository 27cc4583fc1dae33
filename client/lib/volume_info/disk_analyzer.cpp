/*
 * Decides for the APFS volumes and volume groups of a disk layout whether they are backed up,
 * excluded or unsupported, and notes the reason for a refusal. The constructor copies the backup
 * policy, and analyzeDisk then writes its verdicts into the layout it is given. Each container is
 * judged by its bus first; only if that lets it through are roles and the policy's selection
 * looked at. A last pass over the whole layout takes out the reserved volumes, overriding earlier
 * verdicts, and its result is what analyzeDisk returns.
 */
#include <korvi-daemon/volume_info/disk_analyzer.h>

#include <tolvkit/log/log.h>

#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/system_db/system_db_data.h>

namespace {

// These are compared with the policy's source_type cast to an integer, so they must keep the
// numbers used there.
constexpr uint32_t kEntireDevice = 1;
constexpr uint32_t kSystemVolumeOnly = 2;
constexpr uint32_t kSpecifiedVolumes = 3;
constexpr const char* kSystemVolumeEntry = "$System_Volume";
// The daemon's cache volume, under its name and an older one.
constexpr const char* kCacheVolumeName = "Korvi_Backup_Reserved";
constexpr const char* kOldCacheVolumeName = "Korvi_Backup_data_volume";
// The sibling product's reserved volume: never backed up, but not ours.
constexpr const char* kSiblingReservedName = "FerrowBackupforBusiness_Reserved";

bool isCacheVolumeName(const std::string& name) { return name == kCacheVolumeName || name == kOldCacheVolumeName; }

// "{ 1, 8 }": the roles in ascending order; the closing " }" replaces the last ", ", or the opening
// "{ " of a group without members, which is written " }".
std::string rolesText(const std::multiset<int32_t>& roles) {
  std::string text = "{ ";
  for (int32_t role : roles) text += std::to_string(role) + ", ";
  return text.replace(text.size() - 2, 2, " }");
}

}  // namespace

// Groups are matched by the exact multiset of their members' roles. Order does not matter but
// repeats do: {64, 1} equals {1, 64}, while {1, 1} matches none of these.
const std::multiset<int32_t> DiskAnalyzer::m_single_system = {1};
const std::multiset<int32_t> DiskAnalyzer::m_one_system_one_data = {1, 64};
const std::multiset<int32_t> DiskAnalyzer::m_single_data = {64};

DiskAnalyzer::DiskAnalyzer(const BackupPolicy& policy)
    : sourceType_(static_cast<uint32_t>(policy.source_type)),
      excludeExternal_(!policy.enable_backup_external),
      customVolumes_(policy.custom_volume.begin(), policy.custom_volume.end()) {
  // The entry stands for the boot volume group, not for a volume's name. Erasing it turns it into
  // a flag and leaves only real names in the set.
  if (customVolumes_.erase(kSystemVolumeEntry) != 0) includeSystemVolume_ = true;
}

bool DiskAnalyzer::analyzeDisk(DiskLayout& layout) const {
  for (APFSContainer& container : layout.apfs_containers) {
    // Disk images are refused under every policy. The external-device rule applies only to
    // whole-device backups, so a USB volume that the user names can still be selected.
    if (container.bus_protocol == "Disk Image") {
      skipAPFSVolumes(container.apfs_volumes, ExcludeReason::UnsupportedDevice, APFSVolumeTYPE::Unsupported);
      skipAPFSVolumeGroups(container.apfs_volume_groups, ExcludeReason::UnsupportedDevice, APFSVolumeTYPE::Unsupported);
    } else if (sourceType_ == kEntireDevice && excludeExternal_ &&
               (container.bus_protocol == "USB" || container.bus_protocol == "Secure Digital")) {
      skipAPFSVolumes(container.apfs_volumes, ExcludeReason::ExternalDevice, APFSVolumeTYPE::Excluded);
      skipAPFSVolumeGroups(container.apfs_volume_groups, ExcludeReason::ExternalDevice, APFSVolumeTYPE::Excluded);
    } else {
      analyzeAPFSVolumes(container.apfs_volumes);
      analyzeAPFSVolumeGroups(container.apfs_volume_groups);
    }
  }
  // This has to come last: the loop above may have marked a reserved volume as Backup. A false
  // result says that the cache volume is missing, but the layout has been fully classified by
  // then.
  return excludeCacheVolume(layout);
}

bool DiskAnalyzer::isSupportedVolumeRole(int32_t role) const {
  const auto unsignedRole = static_cast<uint32_t>(role);
  return unsignedRole == 0 || unsignedRole == static_cast<uint32_t>(kApfsRoleSystem);
}

bool DiskAnalyzer::isVolumeInCustomList(const std::string& name) const {
  if (sourceType_ == kEntireDevice) return true;
  if (sourceType_ == kSystemVolumeOnly) return false;
  return customVolumes_.count(name) != 0;
}

// A single listed member selects the whole group. The boot group can also be selected without any
// name, through the system volume entry.
bool DiskAnalyzer::isVolumeGroupInCustomList(const APFSVolumeGroup& group) const {
  if (sourceType_ == kEntireDevice) return true;
  if (sourceType_ == kSystemVolumeOnly) return group.is_boot_volume_group;
  for (const APFSVolume& member : group.apfs_volumes) {
    if (customVolumes_.count(member.alias_name) != 0) return true;
  }
  return includeSystemVolume_ && group.is_boot_volume_group;
}

void DiskAnalyzer::analyzeAPFSVolumes(std::vector<APFSVolume>& volumes) const {
  for (APFSVolume& volume : volumes) analyzeAPFSVolume(volume);
}

void DiskAnalyzer::analyzeAPFSVolumeGroups(std::vector<APFSVolumeGroup>& groups) const {
  for (APFSVolumeGroup& group : groups) analyzeAPFSVolumeGroup(group);
}

// The type is set before each check, so an early return leaves the matching verdict behind. The
// role is tested first: a volume with an unsupported role is reported as such even if the policy
// names it. For a volume that passes, exclude_reason is not touched.
void DiskAnalyzer::analyzeAPFSVolume(APFSVolume& volume) const {
  volume.type = APFSVolumeTYPE::Unsupported;
  if (!isSupportedVolumeRole(volume.role)) {
    volume.exclude_reason = ExcludeReason::UnsupportedRole;
    return;
  }
  volume.type = APFSVolumeTYPE::Excluded;
  if (sourceType_ == kSystemVolumeOnly ||
      (sourceType_ == kSpecifiedVolumes && customVolumes_.count(volume.alias_name) == 0)) {
    volume.exclude_reason = ExcludeReason::NotSelected;
    return;
  }
  volume.type = APFSVolumeTYPE::Backup;
}

// The make-up of the group is settled before the policy is asked, so naming a member cannot select
// a data-only or unknown group. A group without members matches no known set and ends up in the
// last branch.
void DiskAnalyzer::analyzeAPFSVolumeGroup(APFSVolumeGroup& group) const {
  std::multiset<int32_t> roles;
  for (const APFSVolume& member : group.apfs_volumes) roles.insert(member.role);
  if (roles == m_single_system || roles == m_one_system_one_data) {
    analyzeAPFSVolumeGroupByPolicy(group);
  } else if (roles == m_single_data) {
    group.type = APFSVolumeTYPE::Unsupported;
    group.exclude_reason = ExcludeReason::DataOnlyGroup;
  } else {
    TOLV_LOG_ERROR("Unknown APFS volume group configuration: %s", rolesText(roles).c_str());
    group.type = APFSVolumeTYPE::Unsupported;
    group.exclude_reason = ExcludeReason::UnknownGroupConfiguration;
  }
}

// Verdicts are given for the group as a whole and its members are not changed. If a group holds a
// system and a data volume and only the data volume is listed, both are taken.
void DiskAnalyzer::analyzeAPFSVolumeGroupByPolicy(APFSVolumeGroup& group) const {
  bool selected = false;
  if (sourceType_ == kSystemVolumeOnly) {
    selected = group.is_boot_volume_group;
  } else if (sourceType_ == kSpecifiedVolumes) {
    selected = includeSystemVolume_ && group.is_boot_volume_group;
    for (const APFSVolume& member : group.apfs_volumes) {
      if (customVolumes_.count(member.alias_name) != 0) selected = true;
    }
  } else {
    group.type = APFSVolumeTYPE::Backup;
    return;
  }
  if (selected) {
    group.type = APFSVolumeTYPE::Backup;
  } else {
    group.type = APFSVolumeTYPE::Excluded;
    group.exclude_reason = ExcludeReason::NotSelected;
  }
}

// Runs over all containers, including those refused for their bus, and replaces any earlier type
// and reason. The result tells only whether the daemon's own cache volume was seen; the sibling's
// volume is excluded without counting.
bool DiskAnalyzer::excludeCacheVolume(DiskLayout& layout) const {
  bool found = false;
  for (APFSContainer& container : layout.apfs_containers) {
    for (APFSVolume& volume : container.apfs_volumes) {
      const bool ours = isCacheVolumeName(volume.alias_name);
      if (!ours && volume.alias_name != kSiblingReservedName) continue;
      volume.type = APFSVolumeTYPE::Excluded;
      volume.exclude_reason = ExcludeReason::ReservedVolume;
      found = found || ours;
    }
    for (APFSVolumeGroup& group : container.apfs_volume_groups) {
      for (APFSVolume& member : group.apfs_volumes) {
        if (isCacheVolumeName(member.alias_name)) {
          // One cache volume among the members excludes the entire group, so the remaining members
          // need no look.
          group.type = APFSVolumeTYPE::Excluded;
          group.exclude_reason = ExcludeReason::ReservedVolume;
          found = true;
          break;
        }
        // Here the mark goes on the member alone, and the group keeps its verdict.
        if (member.alias_name == kSiblingReservedName) {
          member.type = APFSVolumeTYPE::Excluded;
          member.exclude_reason = ExcludeReason::ReservedVolume;
        }
      }
    }
  }
  if (!found) TOLV_LOG_ERROR("Cache volume cannot be found from disk layout");
  return found;
}

void DiskAnalyzer::skipAPFSVolumes(std::vector<APFSVolume>& volumes, ExcludeReason reason, APFSVolumeTYPE type) {
  for (APFSVolume& volume : volumes) {
    volume.type = type;
    volume.exclude_reason = reason;
  }
}

// Only the group's own fields are written; the members keep theirs.
void DiskAnalyzer::skipAPFSVolumeGroups(std::vector<APFSVolumeGroup>& groups, ExcludeReason reason,
                                        APFSVolumeTYPE type) {
  for (APFSVolumeGroup& group : groups) {
    group.type = type;
    group.exclude_reason = reason;
  }
}
