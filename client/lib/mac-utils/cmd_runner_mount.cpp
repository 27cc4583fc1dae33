// Mounting, unmounting and raw disk images: orderly first, then the holders of the volume
// into the log, then the forced form.
#include <korvi-daemon/mac-utils/cmd_runner.h>

#include <limits>

#include <tolvkit/log/log.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/property_list.h>

namespace {

constexpr int kOrderlyTimeoutSeconds = 30;
constexpr int kMountPasses = 10;
constexpr const char* kOwnVolumeMountPath = "/Library/Tolvern/Korvi Backup/Korvi_Backup_volume";

// The executor takes whole seconds as an int.
int executorSeconds(uint64_t seconds) {
  return seconds > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                          : static_cast<int>(seconds);
}

}  // namespace

int checkMount(const std::string& pattern) {
  CmdRunner runner;
  const Command command = CommandTemplate::getInstance().getFilledCommand("mount");
  const CmdResult result = runner.executor.executeCmd(command, 1, 0, true, true);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("'%s' failed with %d", command.text().c_str(), result.exitCode);
    return -1;
  }
  if (result.output.find(pattern) != std::string::npos) return 1;
  TOLV_LOG_INFO("'%s' already unmount, skip unmount command", pattern.c_str());
  return 0;
}

int CmdRunner::unmountMounted(const std::string& pattern, const Command& orderly, const Command& holders,
                              const std::string& forceTarget) {
  const int mounted = checkMount(pattern);
  if (mounted == 0) return 0;
  if (mounted == 1) {
    if (run(orderly, 1, kOrderlyTimeoutSeconds).exitCode == 0) return 0;
    run(holders, 1, 0);
  }
  return forceUnmountVolume(forceTarget);
}

int CmdRunner::unmountVolume(const std::string& volume) {
  // The trailing " on" keeps disk3s1 from matching disk3s10.
  return unmountMounted("/dev/" + volume + " on", filled("unmount", {volume}), filled("lsof-volume", {volume}),
                        volume);
}

int CmdRunner::unmountPath(const std::string& mountPath) {
  return unmountMounted("on " + mountPath + " (", filled("unmount", {mountPath}),
                        filled("lsof-mount-path", {mountPath}), mountPath);
}

int CmdRunner::forceUnmountVolume(const std::string& target) {
  return runChecked(filled("force-unmount", {target}), 10, 0);
}

void CmdRunner::logSliceHolders(const PropertyList& listing, int timeoutSeconds) {
  const PropertyList all = listing["AllDisks"];
  for (size_t i = 0; i < all.getSize(); ++i) {
    const std::string identifier = all[i].asString();
    int number = -1;
    int slice = -1;
    parseIdentifier(identifier, number, slice);
    if (slice >= 0) run(filled("lsof-volume", {identifier}), 1, timeoutSeconds);
  }
}

int CmdRunner::unmountDisk(const std::string& disk, uint64_t timeoutSeconds) {
  if (run(filled("unmount-disk", {disk}), 1, kOrderlyTimeoutSeconds).exitCode == 0) return 0;
  PropertyList listing;
  if (executeAndGetPropertyList(filled("list-one-disk", {disk}), listing, 1, executorSeconds(timeoutSeconds), true) ==
      0) {
    logSliceHolders(listing, executorSeconds(timeoutSeconds));
  }
  return forceUnmountDisk(disk, timeoutSeconds);
}

int CmdRunner::forceUnmountDisk(const std::string& disk, uint64_t timeoutSeconds) {
  return runChecked(filled("force-unmount-disk", {disk}), 10, executorSeconds(timeoutSeconds));
}

int CmdRunner::mountLoop(const std::string& volume, std::string& mountPath, bool* mountedHere, const char* abortName,
                         bool clearOwnVolume) {
  if (mountedHere != nullptr) *mountedHere = false;
  PropertyList info;
  if (getDiskInfo(volume, info) != 0) {
    TOLV_LOG_ERROR("Cannot get volume name '%s' info plist", volume.c_str());
    return -1;
  }
  mountPath = info["MountPoint"].asString();
  if (!mountPath.empty()) return 0;
  for (int pass = 0; pass < kMountPasses; ++pass) {
    if (!pauseUnlessAborted(abortName)) return -1;
    if (clearOwnVolume && pass > 0) {
      run(filled("mount"), 1, 0);
      run(filled("force-unmount", {kOwnVolumeMountPath}), 1, 0);
    }
    TOLV_LOG_INFO("device '%s' not mount, try mount ,retry = %d", volume.c_str(), pass);
    const Command command = filled("mount-disk", {volume});
    const CmdResult result = run(command, 1, 0);
    if (result.exitCode != 0) {
      if (result.errorOutput.find("diskutil apfs unlockVolume") != std::string::npos) {
        logInfo_.hasLog = true;
        logInfo_.logType = Korvi::LOG_VOLUME_LOCKED;
        logInfo_.params["volume_name"] = info["VolumeName"].asString();
        return -1;
      }
      TOLV_LOG_ERROR("'%s' failed with %d", command.text().c_str(), result.exitCode);
      continue;
    }
    PropertyList mounted;
    if (getDiskInfo(volume, mounted) != 0) {
      TOLV_LOG_ERROR("Cannot get volume name '%s' info plist", volume.c_str());
      continue;
    }
    info = mounted;
    mountPath = info["MountPoint"].asString();
    if (!mountPath.empty()) {
      if (mountedHere != nullptr) *mountedHere = true;
      return 0;
    }
  }
  return -1;
}

int CmdRunner::getMountPathAndMount(const std::string& volume, std::string& mountPath, bool& mountedHere) {
  return mountLoop(volume, mountPath, &mountedHere, "getMountPathAndMount", false);
}

int CmdRunner::getMountPathAndMount(const std::string& volume, std::string& mountPath) {
  return mountLoop(volume, mountPath, nullptr, "getMountPathAndMount", false);
}

int CmdRunner::mountDefaultHFS(const std::string& device, std::string& mountPath) {
  return mountLoop(device, mountPath, nullptr, "mountDefaultHFS", true);
}

int CmdRunner::hdiutilAttachAndGetDiskName(const std::string& imagePath, std::string& disk, bool retry) {
  TOLV_LOG_INFO("hdiutilAttachAndGetDiskName");
  PropertyList attached;
  if (executeAndGetPropertyList(filled("hdiutil-attach", {imagePath}), attached, 1, 0, true) != 0) {
    TOLV_LOG_ERROR("failed to get disk info");
    return -1;
  }
  bool partitioned = false;
  std::string device;
  const PropertyList entities = attached["system-entities"];
  for (size_t i = 0; i < entities.getSize(); ++i) {
    const bool hint = entities[i].hasKey("content-hint");
    if (!entities[i].hasKey("dev-entry")) continue;
    if (hint) {
      partitioned = true;
    } else {
      device = entities[i]["dev-entry"].asString();
    }
  }
  int number = -1;
  int slice = -1;
  parseIdentifier(device, number, slice);
  if (number < 0) {
    TOLV_LOG_ERROR("cannot get correct hdiutil disk id, maybe is not container/empty disk?");
    return -1;
  }
  disk = "disk" + std::to_string(number);
  TOLV_LOG_INFO("attach disk_name '%s'", disk.c_str());
  if (partitioned && retry) {
    hdiutildetach(disk);
    return hdiutilAttachAndGetDiskName(imagePath, disk, false);
  }
  return 0;
}

int CmdRunner::hdiutildetach(const std::string& disk) {
  if (run(filled("detach-img", {disk}), 1, kOrderlyTimeoutSeconds).exitCode == 0) return 0;
  std::string container;
  if (getContainerDiskName(disk, container) != 0) return forceHdiutildetach(disk);
  PropertyList listing;
  if (executeAndGetPropertyList(filled("list-one-disk", {container}), listing, 1, 0, true) != 0) {
    return forceHdiutildetach(disk);
  }
  logSliceHolders(listing, 0);
  return forceHdiutildetach(disk);
}

int CmdRunner::forceHdiutildetach(const std::string& disk) { return runChecked(filled("hdiutil-detach", {disk}), 5, 0); }
