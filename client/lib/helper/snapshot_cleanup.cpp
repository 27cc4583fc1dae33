#include <korvi-daemon/helper/snapshot_cleanup.h>

#include <algorithm>
#include <map>

#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/property_list.h>
#include <korvi-daemon/snapshot/snapshot_controller.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <tolvkit/log/log.h>

namespace {

using SnapshotMap = std::map<std::string, std::vector<std::string>>;

struct SnapshotRenameInfo {
  std::string systemName;
  std::string daemonName;
  std::string snapshotUuid;
  std::string mountPath;
};

bool isSystemUpdateName(const std::string& name) { return name.rfind(kSystemUpdateSnapshotPrefix, 0) == 0; }

bool isSkippedGroup(const APFSVolumeGroup& group) {
  return group.type == APFSVolumeTYPE::Excluded || group.type == APFSVolumeTYPE::Unsupported;
}

void collectTolvernSnapshots(const std::vector<SnapshotInfo>& records,
                             const std::function<bool(const SnapshotInfo&)>& keep, SnapshotMap& map) {
  for (const SnapshotInfo& record : records) {
    if (keep && keep(record)) continue;
    TOLV_LOG_INFO("Cleanup snapshot '%llu'\n", static_cast<unsigned long long>(record.id));
    for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      for (const APFSVolume& volume : container.apfs_volumes) {
        if (!volume.snapshot_id.empty()) map[volume.uuid].push_back(volume.snapshot_id);
      }
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        if (isSkippedGroup(group)) continue;
        for (const APFSVolume& member : group.apfs_volumes) {
          if (isSystemUpdateName(group.snapshot_id)) {
            if (!member.snapshot_id.empty()) map[member.uuid].push_back(member.snapshot_id);
          } else if (!group.snapshot_id.empty() &&
                     (member.type == APFSVolumeTYPE::Backup || member.type == APFSVolumeTYPE::BackupFail)) {
            map[member.uuid].push_back(group.snapshot_id);
          }
        }
      }
    }
  }
}

// Calls `visit(uuid, identifier)` for every APFS volume of the listing; false when it failed.
bool forEachListedVolume(CmdRunner& runner, const std::function<void(const std::string&, const std::string&)>& visit) {
  PropertyList listing;
  if (runner.executeAndGetPropertyList(CommandTemplate::getInstance().getFilledCommand("list-apfs-disk"), listing, 1, 0,
                                       true) != 0) {
    TOLV_LOG_ERROR("Fail to list apfs containers.");
    return false;
  }
  const PropertyList containers = listing["Containers"];
  for (size_t c = 0; c < containers.getSize(); ++c) {
    const PropertyList volumes = containers[c]["Volumes"];
    for (size_t v = 0; v < volumes.getSize(); ++v) {
      visit(volumes[v]["APFSVolumeUUID"].asString(), volumes[v]["DeviceIdentifier"].asString());
    }
  }
  return true;
}

// The volume's mount path, mounting it (and noting it in `mounted`) when it has none; "" on failure.
std::string mountPathOf(CmdRunner& runner, const std::string& identifier, std::vector<std::string>& mounted) {
  PropertyList info;
  if (runner.getDiskInfo(identifier, info) != 0) {
    TOLV_LOG_WARN("Fail to get disk info of %s\n", identifier.c_str());
    return {};
  }
  std::string mountPath = info["MountPoint"].asString();
  if (!mountPath.empty()) return mountPath;
  if (runner.getMountPathAndMount(identifier, mountPath) != 0 || mountPath.empty()) {
    TOLV_LOG_WARN("volume '%s' can not mount and get mount path", identifier.c_str());
    return {};
  }
  mounted.push_back(mountPath);
  return mountPath;
}

void unmountAll(const std::vector<std::string>& mounted) {
  CmdRunner runner;
  for (const std::string& path : mounted) {
    if (runner.unmountPath(path) != 0) TOLV_LOG_WARN("cannot unmount volume mounted on %s", path.c_str());
  }
}

}  // namespace

bool removeTolvernSnapshots(const std::vector<SnapshotInfo>& records,
                            const std::function<bool(const SnapshotInfo&)>& keep) {
  SnapshotMap map;
  collectTolvernSnapshots(records, keep, map);
  if (map.empty()) return true;  // nothing named: no tool needs to run
  std::vector<std::pair<std::string, std::string>> toDelete;
  std::vector<std::string> mounted;
  CmdRunner runner;
  const bool listed = forEachListedVolume(runner, [&](const std::string& uuid, const std::string& identifier) {
    const auto wanted = map.find(uuid);
    if (wanted == map.end()) return;
    const std::string mountPath = mountPathOf(runner, identifier, mounted);
    if (mountPath.empty()) return;
    // The mount path was read just now: the listing does not read it again.
    std::vector<std::string> names;
    runner.getMountedVolumeSnapshotList(identifier, mountPath, names);
    for (const std::string& name : names) {
      if (std::find(wanted->second.begin(), wanted->second.end(), name) == wanted->second.end()) continue;
      toDelete.emplace_back(name, mountPath);
      TOLV_LOG_INFO("insert (%s, %s) to snapshot_data for deleteSnapshots", name.c_str(), mountPath.c_str());
    }
  });
  if (!listed) return false;
  Snapshot::deleteSnapshots(toDelete);
  unmountAll(mounted);
  return true;
}

bool removeOrRenameAppleSnapshots(const std::vector<SnapshotInfo>& records) {
  if (records.empty()) return true;
  const SnapshotInfo& last = records.back();
  TOLV_LOG_INFO("Cleanup apple snapshot with snapshot info '%llu'\n", static_cast<unsigned long long>(last.id));
  std::map<std::string, SnapshotRenameInfo> renames;
  for (const APFSContainer& container : last.device_spec.disk_layout.apfs_containers) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (isSkippedGroup(group) || !isSystemUpdateName(group.snapshot_id)) continue;
      for (const APFSVolume& member : group.apfs_volumes) {
        if (!member.snapshot_id.empty()) {
          renames[member.uuid] = {group.snapshot_id, member.snapshot_id, member.snapshot_uuid, {}};
        }
      }
    }
  }
  if (renames.empty()) return true;  // nothing borrowed: no tool needs to run

  std::vector<std::string> mounted;
  {
    CmdRunner runner;
    const bool listed = forEachListedVolume(runner, [&](const std::string& uuid, const std::string& identifier) {
      const auto entry = renames.find(uuid);
      if (entry != renames.end()) entry->second.mountPath = mountPathOf(runner, identifier, mounted);
    });
    if (!listed) return false;
    for (const auto& [uuid, info] : renames) {
      if (info.mountPath.empty()) continue;
      std::vector<std::string> names;
      runner.listSnapshots(info.mountPath, names);
      for (const std::string& name : names) {
        if (name != info.systemName) continue;
        int renamed = -1;
        if (!info.snapshotUuid.empty() && getSnapshotUuidFromId(info.mountPath, name) == info.snapshotUuid) {
          renamed = renameSnapshot(name, info.daemonName, info.mountPath);
        }
        if (renamed != 0) deleteSnapshot(name, info.mountPath);
      }
    }
  }
  unmountAll(mounted);
  return true;
}
