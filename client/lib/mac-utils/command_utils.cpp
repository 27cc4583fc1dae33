#include <korvi-daemon/mac-utils/command_utils.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <tuple>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/property_list.h>
#include <korvi-daemon/platform/apfs_snapshots.h>
#include <korvi-daemon/platform/system_paths.h>

namespace {

constexpr int kLookupTries = 5;
constexpr int kLookupPauseSeconds = 10;

struct RoleValue {
  const char* name;
  int value;
};

// The values APFS stores for each role in the volume superblock.
constexpr RoleValue kRoleValues[] = {
    {"System", kApfsRoleSystem},   {"Recovery", kApfsRoleRecovery}, {"VM", kApfsRoleVM},
    {"Preboot", kApfsRolePreboot}, {"Data", kApfsRoleData},         {"Update", kApfsRoleUpdate},
    {"xART", kApfsRoleXart},       {"Hardware", kApfsRoleHardware}, {"Backup", kApfsRoleBackup},
};

struct TemplateSize {
  uint64_t bound;
  uint64_t size;
};

constexpr uint64_t kGiB = 1024ULL * 1024 * 1024;
constexpr TemplateSize kTemplateSizes[] = {
    {128 * kGiB, 153 * kGiB},   {256 * kGiB, 307 * kGiB},   {512 * kGiB, 614 * kGiB},   {1024 * kGiB, 1228 * kGiB},
    {2048 * kGiB, 2457 * kGiB}, {4096 * kGiB, 4915 * kGiB}, {8192 * kGiB, 9830 * kGiB},
};
constexpr uint64_t kLargestTemplateSize = 39321 * kGiB;

// Opens a volume's mount path read-only for the snapshot calls; -1 with errno.
int openMountPath(const std::string& mountPath) {
  return ::open(Platform::systemPath(mountPath).c_str(), O_RDONLY | O_CLOEXEC);
}

// Lists `volume`'s snapshots up to five times, 10 s apart, until one has `matchKey` equal to
// `wanted`; its `resultKey`, or "". `kind` names what is sought in the messages.
std::string findSnapshot(const std::string& volume, const std::string& wanted, const char* matchKey,
                         const char* resultKey, const char* kind) {
  CmdRunner runner;
  const Command command = CommandTemplate::getInstance().getFilledCommand("list-snaphot-detail-plist", {volume});
  for (int attempt = 1; attempt <= kLookupTries; ++attempt) {
    PropertyList list;
    if (runner.executeAndGetPropertyList(command, list, 1, 0, true) != 0) {
      TOLV_LOG_ERROR("Fail to list apfs snapshots on '%s'.", volume.c_str());
    } else {
      const PropertyList snapshots = list["Snapshots"];
      for (size_t i = 0; i < snapshots.getSize(); ++i) {
        if (snapshots[i][matchKey].asString() == wanted) return snapshots[i][resultKey].asString();
      }
      TOLV_LOG_INFO("Cannot find APFS snapshot %s for '%s' in %d try", kind, wanted.c_str(), attempt);
    }
    tolvkit::sleep(kLookupPauseSeconds);
  }
  TOLV_LOG_ERROR("Cannot find APFS snapshot %s for '%s'", kind, wanted.c_str());
  return "";
}

}  // namespace

void parseIdentifier(const std::string& identifier, int& disk, int& partition) {
  int numbers[2] = {disk, partition};
  int found = 0;
  for (size_t i = 0; i < identifier.size() && found < 2;) {
    if (identifier[i] < '0' || identifier[i] > '9') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < identifier.size() && identifier[i] >= '0' && identifier[i] <= '9') ++i;
    // A number beyond int names no disk; half an identifier (a disk without its partition) would
    // name the wrong one, so nothing is taken.
    if (std::from_chars(identifier.data() + start, identifier.data() + i, numbers[found]).ec != std::errc()) return;
    ++found;
  }
  disk = numbers[0];
  partition = numbers[1];
}

std::string getIdentifier(int disk, int partition) {
  std::string identifier = "disk" + std::to_string(disk);
  if (partition != -1) identifier += "s" + std::to_string(partition);
  return identifier;
}

std::string getDevicePath(int disk, int partition) { return "/dev/" + getIdentifier(disk, partition); }

std::string getVolumeNameList(const APFSVolumeGroup& group) {
  std::string names;
  for (const APFSVolume& volume : group.apfs_volumes) {
    if (!names.empty()) names += ", ";
    names += volume.alias_name;
  }
  return names;
}

int getMacVersion(const std::string& version) {
  const std::string major = version.substr(0, version.find('.'));
  const int number = std::atoi(major.c_str());
  return number >= 10 && number <= 13 ? number - 9 : 0;
}

uint64_t containerSizeToTemplateSize(uint64_t size) {
  for (const TemplateSize& row : kTemplateSizes) {
    if (size <= row.bound) return row.size;
  }
  return kLargestTemplateSize;
}

void addVolumeRoles(const std::string& roleName, int& roles) {
  for (const RoleValue& role : kRoleValues) {
    if (roleName == role.name) {
      roles |= role.value;
      return;
    }
  }
  TOLV_LOG_ERROR("volume string: '%s', dosen't know what type is.\n", roleName.c_str());
}

int fillVolumeRoles(const PropertyList& volume) {
  int roles = 0;
  const PropertyList names = volume["Roles"];
  for (size_t i = 0; i < names.getSize(); ++i) addVolumeRoles(names[i].asString(), roles);
  return roles;
}

void wait_for_file() {
  TOLV_LOG_ERROR("wait for file, generate '/tmp/stop' file to continue...\n");
  const std::string stop = Platform::systemPath("/tmp/stop");
  while (::access(stop.c_str(), F_OK) != 0) tolvkit::msleep(500);
  Executor executor;
  if (executor.executeCmd(Command::program({"rm", stop}), 1, 0, true, true).exitCode != 0) {
    TOLV_LOG_ERROR("cannot rm tmp file\n");
  }
}

int renameSnapshot(const std::string& oldName, const std::string& newName, const std::string& mountPath) {
  const int fd = openMountPath(mountPath);
  if (fd < 0) {
    TOLV_LOG_ERROR("open '%s' failed with error %s\n", mountPath.c_str(), std::strerror(errno));
    return -1;
  }
  TOLV_LOG_INFO("fs_snapshot_rename mount_path: '%s', old snapshot id: '%s', new snapshot id: '%s'", mountPath.c_str(),
                oldName.c_str(), newName.c_str());
  int ret = Platform::currentApfsSnapshots().rename(fd, oldName, newName);
  if (ret != 0) {
    const int error = errno;
    TOLV_LOG_ERROR("fs_snapshot_rename failed(%s). mount_path: '%s', old snapshot id: '%s', new snapshot id: '%s'",
                   std::strerror(error), mountPath.c_str(), oldName.c_str(), newName.c_str());
    ret = error == ENOENT ? -2 : -1;
  }
  ::close(fd);
  return ret;
}

int deleteSnapshot(const std::string& name, const std::string& mountPath) {
  const int fd = openMountPath(mountPath);
  if (fd < 0) {
    TOLV_LOG_ERROR("open '%s' failed\n", mountPath.c_str());
    return -1;
  }
  const int ret = Platform::currentApfsSnapshots().remove(fd, name) == 0 ? 0 : -1;
  if (ret != 0) {
    TOLV_LOG_ERROR("fs_snapshot_delete failed(%s). mount_path: '%s', snapshot id: '%s'\n", std::strerror(errno),
                   mountPath.c_str(), name.c_str());
  }
  ::close(fd);
  return ret;
}

bool getBlessedSnapshotId(const std::string& volume, const std::string& mountPath, std::string& name) {
  using Platform::ApfsSnapshots;
  for (int attempt = 1; attempt <= kLookupTries; ++attempt) {
    unsigned char record[ApfsSnapshots::kLookupRecordSize] = {};
    if (Platform::currentApfsSnapshots().lookupBlessed(mountPath, record) != 0) {
      TOLV_LOG_INFO("fsctl APFSIOC_SNAP_LOOKUP failed with %s in %d try", std::strerror(errno), attempt);
    } else {
      uint64_t value = 0;
      std::memcpy(&value, record + ApfsSnapshots::kLookupValueOffset, sizeof(value));
      if (value != 0) {
        const char* text = reinterpret_cast<const char*>(record + ApfsSnapshots::kLookupNameOffset);
        name.assign(text, ::strnlen(text, ApfsSnapshots::kLookupRecordSize - ApfsSnapshots::kLookupNameOffset));
        return true;
      }
      TOLV_LOG_INFO("No blessed APFS snapshot for '%s' in %d try", volume.c_str(), attempt);
    }
    tolvkit::sleep(kLookupPauseSeconds);
  }
  TOLV_LOG_ERROR("No blessed APFS snapshot for '%s'", volume.c_str());
  return false;
}

std::string getSnapshotUuidFromId(const std::string& volume, const std::string& snapshotName) {
  return findSnapshot(volume, snapshotName, "SnapshotName", "SnapshotUUID", "uuid");
}

std::string getSnapshotIdFromUuid(const std::string& volume, const std::string& snapshotUuid) {
  return findSnapshot(volume, snapshotUuid, "SnapshotUUID", "SnapshotName", "id");
}

int getSystemContainerIdentifier(std::string& identifier) {
  CmdRunner runner;
  PropertyList list;
  if (runner.executeAndGetPropertyList(CommandTemplate::getInstance().getFilledCommand("list-one-disk", {"/"}), list, 1,
                                       0, true) != 0) {
    TOLV_LOG_ERROR("failed to list disk on '/'");
    return -1;
  }
  identifier = list["WholeDisks"][0UL].asString();
  if (identifier.empty()) {
    TOLV_LOG_ERROR("get partition '/' disk name failed, create cache volume failed");
    return -1;
  }
  return 0;
}

int doFreeSpaceCheck(const std::string& container, const FreeSpaceThresholds& thresholds) {
  CmdRunner runner;
  PropertyList list;
  if (runner.executeAndGetPropertyList(
          CommandTemplate::getInstance().getFilledCommand("list-one-apfs-disk", {container}), list, 1, 0, false) != 0) {
    TOLV_LOG_ERROR("free space on disk '%s' error, just skip check", container.c_str());
    return 0;
  }
  const PropertyList first = list["Containers"][0UL];
  const uint64_t free = first["CapacityFree"].asUInt64();
  const uint64_t total = first["CapacityCeiling"].asUInt64();
  if (free == 0 || total == 0) {
    TOLV_LOG_WARN("free space %llu, total space %llu", static_cast<unsigned long long>(free),
                  static_cast<unsigned long long>(total));
    return 0;
  }
  uint64_t lowMark = 0;
  uint64_t minimum = std::min<uint64_t>(total / 100, 5 * kGiB);
  if (thresholds) std::tie(lowMark, minimum) = thresholds(total);
  if (free < minimum) {
    TOLV_LOG_ERROR("free space not enough on '%s', free_space %llu, total space %llu", container.c_str(),
                   static_cast<unsigned long long>(free), static_cast<unsigned long long>(total));
    return 2;
  }
  return free < lowMark ? 1 : 0;
}
