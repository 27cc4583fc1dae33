// Snapshot listings, the boot volume and its policy, and per-volume system settings.
#include <korvi-daemon/mac-utils/cmd_runner.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <tolvkit/log/log.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/platform/apfs_snapshots.h>
#include <korvi-daemon/platform/system_paths.h>

namespace {

constexpr uint32_t kAttrCommonError = 0x20000000;
constexpr uint32_t kAttrCommonName = 0x1;
constexpr int kSpotlightTimeoutSeconds = 120;

uint32_t readU32(const char* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

std::string parseSnapshotId(const char* entry) {
  // length, then the returned-attribute words: common, volume, directory, file, fork
  const char* at = entry + sizeof(uint32_t);
  const uint32_t common = readU32(at);
  at += 5 * sizeof(uint32_t);
  if ((common & kAttrCommonError) != 0) {
    const uint32_t error = readU32(at);
    at += sizeof(uint32_t);
    if (error != 0) TOLV_LOG_ERROR("Error in reading attributes %d\n", static_cast<int>(error));
  }
  if ((common & kAttrCommonName) == 0) return "";
  int32_t offset = 0;
  std::memcpy(&offset, at, sizeof(offset));
  return std::string(at + offset);
}

int CmdRunner::listSnapshots(const std::string& mountPath, std::vector<std::string>& names) {
  const int fd = ::open(Platform::systemPath(mountPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TOLV_LOG_ERROR("open '%s' failed with error %s", mountPath.c_str(), std::strerror(errno));
    return -1;
  }
  std::vector<char> buffer(Platform::ApfsSnapshots::kListBufferSize);
  int count = 0;
  while (true) {
    std::fill(buffer.begin(), buffer.end(), 0);
    count = Platform::currentApfsSnapshots().list(fd, buffer.data(), buffer.size());
    if (count <= 0) break;
    const char* entry = buffer.data();
    for (int i = 0; i < count; ++i) {
      const std::string name = parseSnapshotId(entry);
      if (!name.empty()) names.push_back(name);
      entry += readU32(entry);
    }
  }
  const int error = errno;
  ::close(fd);
  if (count < 0) {
    TOLV_LOG_ERROR("fs_snapshot_list failed with error %s", std::strerror(error));
    return -1;
  }
  return 0;
}

int CmdRunner::getVolumeSnapshotList(const std::string& volume, std::vector<std::string>& names) {
  std::string mountPath;
  if (getMountPathAndMount(volume, mountPath) != 0) {
    TOLV_LOG_ERROR("volume '%s' can not mount and get mount path", volume.c_str());
    return -1;
  }
  getMountedVolumeSnapshotList(volume, mountPath, names);
  return 0;
}

void CmdRunner::getMountedVolumeSnapshotList(const std::string& volume, const std::string& mountPath,
                                             std::vector<std::string>& names) {
  listSnapshots(mountPath, names);
  if (names.empty()) {
    TOLV_LOG_INFO("No snapshot found on '%s'", volume.c_str());
    return;
  }
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  TOLV_LOG_INFO("Found snapshot %s on '%s'", ("{ " + joined + " }").c_str(), volume.c_str());
}

bool CmdRunner::isVolumeHasSnapshot(const std::string& volume, const std::string& snapshotName) {
  std::string mountPath;
  bool mountedHere = false;
  bool found = false;
  if (getMountPathAndMount(volume, mountPath, mountedHere) != 0) {
    TOLV_LOG_ERROR("cannot get mount path of volume '%s'", volume.c_str());
  } else {
    // Mounted a moment ago: its mount path is not read a second time.
    std::vector<std::string> names;
    getMountedVolumeSnapshotList(volume, mountPath, names);
    found = std::find(names.begin(), names.end(), snapshotName) != names.end();
  }
  if (mountedHere && forceUnmountVolume(volume) != 0) TOLV_LOG_WARN("Cannot unmount volume '%s'", volume.c_str());
  return found;
}

int CmdRunner::getBootByBless(std::string& device) {
  const Command command = filled("get-boot");
  const CmdResult result = run(command, 1, 0);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("'%s' failed with %d", command.text().c_str(), result.exitCode);
    return -1;
  }
  device = result.output;
  device.erase(std::remove(device.begin(), device.end(), '\n'), device.end());
  return 0;
}

int CmdRunner::getBlessedVolumeGroupUuid(std::string& uuid) {
  std::string boot;
  if (getBootByBless(boot) != 0 || boot.empty()) {
    TOLV_LOG_ERROR("Can not get Boot identifier\n");
    return -1;
  }
  std::string group;
  if (getDiskProperty(boot, "APFSVolumeGroupID", group, 1) != 0 || group.empty()) {
    TOLV_LOG_ERROR("Failed to get volume group identifier (APFSVolumeGroupID) from plist\n");
    return -1;
  }
  uuid = group;
  return 0;
}

bool CmdRunner::check3rdPartyKextStatus() {
  std::string group;
  if (getBlessedVolumeGroupUuid(group) != 0) {
    TOLV_LOG_ERROR("fail to get blessed volume group UUID, execute bputil -d without -v option\n");
  }
  // The group identifier comes from a tool's output: it travels as an argument, never as shell text.
  const std::string policy = group.empty() ? "/usr/bin/bputil -d" : "/usr/bin/bputil -d -v " + group;
  const std::string grep = " | grep -i '3rd party kexts'";
  const std::string tool = Platform::systemPath("/usr/bin/bputil");
  const std::string text = "arch -arm64 /bin/zsh -c '" + policy + "'" + grep;
  const Command command = group.empty() ? Command::shell("arch -arm64 \"$1\" -d" + grep, {tool}, text)
                                        : Command::shell("arch -arm64 \"$1\" -d -v \"$2\"" + grep, {tool, group}, text);
  const CmdResult result = run(command, 1, 0);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("'%s' failed with %d, detail '%s'", command.text().c_str(), result.exitCode, result.output.c_str());
    return true;
  }
  if (result.output.find("disabled") != std::string::npos || result.output.find("Disabled") != std::string::npos) {
    TOLV_LOG_INFO("3rd party kexts is disabled");
    return false;
  }
  return true;
}

int CmdRunner::disableSpotlightIndexing(const std::string& mountPath) {
  return run(filled("disable-spotlight", {mountPath}), 1, kSpotlightTimeoutSeconds).exitCode == 0 ? 0 : -1;
}

int CmdRunner::disableTimeMachineBackup(const std::string& path) {
  return run(filled("disable-tmutil-volume", {path}), 1, 0).exitCode == 0 ? 0 : -1;
}

int CmdRunner::openMigrationAssistant() {
  return run(filled("open-migration-assistant"), 10, 0).exitCode == 0 ? 0 : -1;
}

int CmdRunner::monitorProcess(const std::string& name, int tries, int timeoutSeconds, bool logCommand, bool oneLine) {
  return executor.executeCmd(filled("monitor-specified-process", {name}), tries, timeoutSeconds, logCommand, oneLine)
                     .exitCode == 0
             ? 0
             : -1;
}
