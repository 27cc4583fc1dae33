#include <korvi-daemon/service/paths_impl.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/platform/system_paths.h>
#include <tolvkit/config/process_env.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/log.h>

namespace {

constexpr const char* kDefaultDaemonFolder =
    "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/Resources";

std::string daemonFolder() {
  const std::string folder = tolvkit::getProcessEnv(PathsImpl::kDaemonFolderEnv).value_or(std::string());
  // The installed bundle is a file of the system's, like the extension's below.
  return !folder.empty() ? folder : Platform::systemPath(kDefaultDaemonFolder);
}

}  // namespace

PathsImpl::PathsImpl() {
  const std::string workingSpace = tolvkit::getWorkingSpacePath().posix_str();
  values_ = {
      {kTempPath, "/tmp"},
      {kDomainSocket, "/tmp/tolvern-backupd/backupd.sock"},
      {kRunningFile, workingSpace + "/running"},
      {kWorkingPath, workingSpace},
      {kDaemonFolderPath, daemonFolder()},
      // The shipped bundle is a file of the system's, which a stand-in world places below its root.
      {kKextV2FolderPath, Platform::systemPath("/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext")},
      {kBundleId, "com.tolvern.korvibackup"},
  };
}

std::string PathsImpl::getWorkingSpacePath() { return values_.at(kWorkingPath); }

std::string PathsImpl::getAppFolderPath() { return values_.at(kDaemonFolderPath); }

std::string PathsImpl::getTmpPath() { return values_.at(kTempPath); }

std::string PathsImpl::getCertPath() { return values_.at(kDaemonFolderPath) + "/certs.pem"; }

std::string PathsImpl::getRunningFilePath() { return values_.at(kRunningFile); }

std::string PathsImpl::getExtendedPath(const std::string& key) {
  const auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::string PathsImpl::getDedupRepo() {
  std::string volumeId;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_ID, volumeId) != 0) {
    TOLV_LOG_ERROR("cannot get cache volume in db");
    return "";
  }
  if (volumeId.empty()) return "";  // no cache volume made yet: not an error
  // A fresh runner each call: the volume may have been unmounted or replaced since the last one.
  CmdRunner runner;
  std::string mountPath;
  if (runner.getMountPathAndMount(volumeId, mountPath) < 0) {
    TOLV_LOG_WARN("cache volume '%s' cannot be mount, no mount path", volumeId.c_str());
    return "";
  }
  // The mount path is the world's (macOS) name; the worker opens the folder on this system.
  return Platform::systemPath(mountPath + "/dedup");
}
