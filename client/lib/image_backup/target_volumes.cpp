/*
 * Lists the volumes of the target container, finds for each source volume of a group the target
 * that received it, and quiets the targets' background services. updateVolumeGroupMapping starts
 * from a fresh listing by getTargetDiskVolumeInfo, keyed by partition number, and matches by role
 * and snapshot name. disableTargetVolumeUtils takes such a map and needs only identifiers and
 * roles from it. Listing and mapping end with -1 at the first failure, while the last step logs
 * its failures and returns 0.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <tolvkit/time/time.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/property_list.h>
#include <korvi-daemon/platform/file_flags.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/utility.h>

namespace {

using backup_log::kRunComponent;

constexpr int kSnapshotListings = 5;
// The listing's role sets are unsigned.
constexpr uint32_t kRoleSystem = kApfsRoleSystem;
constexpr uint32_t kRoleRecovery = kApfsRoleRecovery;
constexpr uint32_t kRoleVM = kApfsRoleVM;
constexpr uint32_t kRolePreboot = kApfsRolePreboot;
constexpr uint32_t kRoleData = kApfsRoleData;

// Only the command log needs the output.
void logSnapshotDetail(CmdRunner& runner, const std::string& identifier) {
  runner.executor.executeCmd(CommandTemplate::getInstance().getFilledCommand("list-snaphot-detail", {identifier}), 1, 0,
                             true, false);
}

}  // namespace

// Adds to `targets` without clearing it, and entries made before a failure stay in it. Needs
// containerDisk_ to be set.
int BackupCmdRunner::getTargetDiskVolumeInfo(TargetVolumeMap& targets) {
  PropertyList listing;
  if (cmdRunner_.executeAndGetPropertyList(
          CommandTemplate::getInstance().getFilledCommand("list-one-apfs-disk", {containerDisk_}), listing, 1, 0,
          true) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "get apfs disk info failed");
    return -1;
  }
  const PropertyList volumes = listing["Containers"][0UL]["Volumes"];
  BACKUP_LOG_INFO(kRunComponent, "size of server volumes is %d", static_cast<int>(volumes.getSize()));
  for (size_t i = 0; i < volumes.getSize(); ++i) {
    const PropertyList entry = volumes[i];
    TargetVolumeInfo info;
    info.identifier = entry["DeviceIdentifier"].asString();
    info.roles = static_cast<uint32_t>(fillVolumeRoles(entry));
    int disk = -1;
    int partition = -1;
    parseIdentifier(info.identifier, disk, partition);
    // The partition number is the key of the map, 5 for disk3s5, so a volume without one cannot be
    // recorded and ends the listing.
    if (partition == -1) {
      BACKUP_LOG_ERROR(kRunComponent, "cannot get partition number with volume_id %s", info.identifier.c_str());
      return -1;
    }
    // Compares the whole role set, so only volumes with no role, just System or just Data are
    // asked for snapshots. The others keep an empty list and can therefore never be matched to a
    // group member.
    if (info.roles == 0 || info.roles == kRoleSystem || info.roles == kRoleData) {
      // An empty list is asked for again, up to five times, with a pause of one second after each.
      // A volume without snapshots thus costs about five seconds and is still recorded. A
      // cancelled run is noticed before each try.
      for (int attempt = 0; attempt < kSnapshotListings; ++attempt) {
        if (isAbort()) {
          BACKUP_LOG_ERROR(kRunComponent, "backup is canceled");
          return -1;
        }
        cmdRunner_.getVolumeSnapshotList(info.identifier, info.snapshots);
        if (!info.snapshots.empty()) break;
        BACKUP_LOG_WARN(kRunComponent, "target volume '%s' get empty snapshot in %d tried", info.identifier.c_str(),
                        attempt);
        tolvkit::msleep(1000);
      }
    }
    BACKUP_LOG_INFO(kRunComponent, "get target volume '%s', role '%d', snapshot_size '%d'", info.identifier.c_str(),
                    static_cast<int>(info.roles), static_cast<int>(info.snapshots.size()));
    targets[partition] = info;
  }
  return 0;
}

// Changes the group in place and takes nothing back on failure: if the second of three members has
// no target, the first keeps its new number and the third its old one.
int BackupCmdRunner::updateVolumeGroupMapping(APFSVolumeGroup& group, TargetVolumeMap& targets) {
  targets.clear();
  if (getTargetDiskVolumeInfo(targets) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cannot get target disk info");
    return -1;
  }
  for (APFSVolume& member : group.apfs_volumes) {
    BACKUP_LOG_INFO(kRunComponent, "finding source volume '%s' mapping, role is '%d'", member.identifier.c_str(),
                    member.role);
    bool found = false;
    for (const auto& [partition, target] : targets) {
      if (target.snapshots.empty()) {
        BACKUP_LOG_INFO(kRunComponent, "volume '%s' snapshot size is zero, skip", target.identifier.c_str());
        continue;
      }
      if (target.roles != static_cast<uint32_t>(member.role)) continue;
      // The role alone is not enough: a Data target whose list lacks the group's snapshot did not
      // receive this group. The first target that passes both tests wins.
      if (std::find(target.snapshots.begin(), target.snapshots.end(), group.snapshot_id) == target.snapshots.end()) {
        continue;
      }
      member.target_partition_number = partition;
      // The run's own record needs the number too; without a context only the group gets it.
      if (context_ != nullptr) context_->setTargetPartitionNumber(member.identifier, partition);
      found = true;
      break;
    }
    if (found) continue;
    BACKUP_LOG_ERROR(kRunComponent, "volume '%s' cannot find matching target after asr", member.identifier.c_str());
    BACKUP_LOG_INFO(kRunComponent, "list source snapshot detail..");
    logSnapshotDetail(cmdRunner_, member.identifier);
    BACKUP_LOG_INFO(kRunComponent, "list dst snapshot detail..");
    for (const auto& [partition, target] : targets) logSnapshotDetail(cmdRunner_, target.identifier);
    return -1;
  }
  return 0;
}

int BackupCmdRunner::disableTargetVolumeUtils(const TargetVolumeMap& targets) {
  std::vector<std::string> mountPaths;
  for (const auto& [partition, target] : targets) {
    // These roles are left untouched and not even mounted; a volume without any role is handled
    // like System and Data.
    if (target.roles == kRolePreboot || target.roles == kRoleVM || target.roles == kRoleRecovery) continue;
    std::string mountPath;
    if (cmdRunner_.getMountPathAndMount(target.identifier, mountPath) != 0) {
      BACKUP_LOG_WARN(kRunComponent, "cannot get mount path of '%s', stop disable spotlight",
                      target.identifier.c_str());
      continue;
    }
    mountPaths.push_back(mountPath);
  }
  for (const std::string& mountPath : mountPaths) {
    // Removed as a folder, never through a shell: the mount path holds the volume's name.
    const std::string spotlight = Platform::systemPath(mountPath + "/.Spotlight-V100");
    struct stat st {};
    // lstat looks at the entry itself, so a link of this name is not followed, and a missing
    // folder is no error. Indexing is switched off below even if the removal fails.
    if (::lstat(spotlight.c_str(), &st) == 0 && AgentBackup::rmDir(spotlight) != 0) {
      BACKUP_LOG_WARN(kRunComponent, "rmDir spotlight failed on path '%s'", mountPath.c_str());
    }
    if (cmdRunner_.disableSpotlightIndexing(mountPath) < 0) {
      BACKUP_LOG_WARN(kRunComponent, "disable spotlight failed on path '%s'", mountPath.c_str());
    }
    const std::string revisions = Platform::systemPath(mountPath + "/.DocumentRevisions-V100");
    if (::stat(revisions.c_str(), &st) != 0) continue;
    // The mode has to change before the flag is set, since an immutable folder refuses a chmod.
    // Mode 0 takes all access bits away, and the flag is tried even if this step fails.
    if (::chmod(revisions.c_str(), 0) != 0) {
      BACKUP_LOG_WARN(kRunComponent, "chmod revisiond on '%s' failed with '%d'", mountPath.c_str(), errno);
    }
    if (Platform::setImmutable(revisions) != 0) {
      BACKUP_LOG_WARN(kRunComponent, "chflags revisiond on '%s' failed with '%d'", mountPath.c_str(), errno);
    }
  }
  return 0;
}
