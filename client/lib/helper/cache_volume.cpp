#include <korvi-daemon/helper/cache_volume.h>

#include <errno.h>
#include <string.h>

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/kext/kext_device.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/property_list.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvdedup-engine/worker/worker_lock.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>
#include <tolvkit/path/path.h>

namespace {

const std::string kCacheVolumeName = "Korvi_Backup_Reserved";
const std::string kOlderCacheVolumeName = "Korvi_Backup_data_volume";
constexpr int kListingAttempts = 5;
constexpr int kListingPauseMillis = 1000;

struct ListedVolume {
  std::string name;
  std::string uuid;
  std::string identifier;
};

// The APFS volumes of the listing of `disk`, in listing order; false when the listing failed.
bool listVolumes(CmdRunner& runner, const std::string& disk, std::vector<ListedVolume>& volumes) {
  PropertyList listing;
  if (runner.executeAndGetPropertyList(CommandTemplate::getInstance().getFilledCommand("list-one-disk", {disk}),
                                       listing, 1, 0, true) != 0) {
    return false;
  }
  volumes.clear();
  const PropertyList listed = listing["AllDisksAndPartitions"][0UL]["APFSVolumes"];
  for (size_t i = 0; i < listed.getSize(); ++i) {
    volumes.push_back({listed[i]["VolumeName"].asString(), listed[i]["VolumeUUID"].asString(),
                       listed[i]["DeviceIdentifier"].asString()});
  }
  return true;
}

void pauseBeforeRound(int attempt) {
  AgentBackup::sleep(kListingPauseMillis);
  TOLV_LOG_INFO("cannot get cache volume in round %d, try again", attempt);
}

void makeWorkingFolders() {
  const std::string workingSpace = Paths::getInstance().getWorkingSpacePath();
  for (const std::string& name :
       {kCacheVolumeName, kOlderCacheVolumeName, std::string("Korvi_Backup_volume"), std::string(kTempVolumeName)}) {
    const std::string path = workingSpace + "/" + name;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) continue;
    if (AgentBackup::mkPath(path, 0700) != 0) {
      TOLV_LOG_WARN("mkdir for %s fail with error %s", path.c_str(), strerror(errno));
    }
  }
}

void renameToCacheName(CmdRunner& runner, const std::string& identifier, const std::string& oldName) {
  if (runner.renameVolume(identifier, kCacheVolumeName) != 0) {
    TOLV_LOG_WARN("failed to rename '%s' from '%s' to '%s'", identifier.c_str(), oldName.c_str(),
                  kCacheVolumeName.c_str());
  }
}

// The stored volume by its UUID, renamed to the cache name when it carries another: `identifier` set;
// -1 when the container cannot be listed.
int findByUuid(CmdRunner& runner, const std::string& container, const std::string& uuid, std::string& identifier) {
  for (int attempt = 0; attempt < kListingAttempts; ++attempt) {
    std::vector<ListedVolume> volumes;
    if (!listVolumes(runner, container, volumes)) {
      TOLV_LOG_ERROR("failed to list disk for cache volume\n");
      return -1;
    }
    for (const ListedVolume& volume : volumes) {
      if (volume.uuid != uuid) continue;
      identifier = volume.identifier;
      if (volume.name != kCacheVolumeName) renameToCacheName(runner, identifier, volume.name);
      break;
    }
    if (!identifier.empty()) return 0;
    pauseBeforeRound(attempt);
  }
  return 0;
}

// Only a mount point the mount listing shows for this very device is emptied: the volume was chosen by
// its name alone, and a wrong path here would wipe someone else's files.
bool isOwnMountPoint(const std::string& identifier, const std::string& mountPath) {
  if (mountPath.empty() || mountPath == "/") return false;
  return checkMount("/dev/" + identifier + " on " + mountPath + " (") == 1;
}

// Empties an adopted volume mounted at `mountPath`; false when it must be abandoned.
bool emptyAdoptedVolume(const std::string& identifier, const std::string& mountPath) {
  if (!isOwnMountPoint(identifier, mountPath)) {
    TOLV_LOG_WARN("'%s' is not the mount point of '%s', create new volume", mountPath.c_str(), identifier.c_str());
    return false;
  }
  const std::string root = Platform::systemPath(mountPath);
  if (AgentBackup::rmDirContents(root) != 0) TOLV_LOG_WARN("remove cache folder content failed");
  const std::string dedup = root + "/dedup";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dedup, ec)) || AgentBackup::rmDir(dedup) == 0)
    return true;
  TOLV_LOG_WARN("Failed to remove dedup repo, try rename");
  if (AgentBackup::renameToOld(dedup) == 0) return true;
  TOLV_LOG_WARN("rename to old failed, create new volume");
  return false;
}

// A volume of the cache name, else of the older name once five listings showed none of the cache
// name: recorded, mounted, renamed and emptied; `identifier` stays empty when none was usable. -1 when
// the container cannot be listed or the UUID cannot be stored.
int adoptByName(CmdRunner& runner, const std::string& container, std::string& identifier) {
  std::string foundName;
  std::string uuid;
  for (int attempt = 0; attempt < kListingAttempts; ++attempt) {
    std::vector<ListedVolume> volumes;
    if (!listVolumes(runner, container, volumes)) {
      TOLV_LOG_ERROR("failed to list disk for cache volume");
      return -1;
    }
    for (const ListedVolume& volume : volumes) {
      if (volume.name == kCacheVolumeName) {
        foundName = volume.name;
        identifier = volume.identifier;
        uuid = volume.uuid;
        break;
      }
      if (volume.name == kOlderCacheVolumeName && foundName.empty()) {
        foundName = volume.name;
        identifier = volume.identifier;
        uuid = volume.uuid;
      }
    }
    if (foundName == kCacheVolumeName) break;
    pauseBeforeRound(attempt);
  }
  if (identifier.empty()) return 0;

  if (Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_UUID, uuid) < 0) {
    TOLV_LOG_ERROR("cache volume info cannot be set to db");
    return -1;
  }
  std::string mountPath;
  if (runner.getMountPathAndMount(identifier, mountPath) != 0) {
    TOLV_LOG_WARN("cannot get mount path of cache_volume_id '%s', create new volume", identifier.c_str());
    identifier.clear();
    return 0;
  }
  if (foundName != kCacheVolumeName) renameToCacheName(runner, identifier, foundName);
  if (!emptyAdoptedVolume(identifier, mountPath)) identifier.clear();
  return 0;
}

// A new cache volume in `container`: `identifier` set and its UUID stored; -1 on any failure.
int createVolume(CmdRunner& runner, const std::string& container, std::string& identifier) {
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_CREATING_DATA_VOLUME, Json::Value(), false, true);
  if (runner.createAPFSVolume(container, kCacheVolumeName, identifier) != 0) {
    TOLV_LOG_ERROR("create cache volume on disk '/' failed");
    return -1;
  }
  std::string uuid;
  for (int attempt = 0; attempt < kListingAttempts && uuid.empty(); ++attempt) {
    std::vector<ListedVolume> volumes;
    if (!listVolumes(runner, "/", volumes)) {
      TOLV_LOG_ERROR("failed to list disk for cache volume\n");
      return -1;
    }
    for (const ListedVolume& volume : volumes) {
      if (volume.identifier == identifier) uuid = volume.uuid;
    }
    if (uuid.empty()) pauseBeforeRound(attempt);
  }
  if (uuid.empty()) {
    TOLV_LOG_ERROR("cache volume not found, stop backup");
    return -1;
  }
  if (Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_UUID, uuid) < 0) {
    TOLV_LOG_ERROR("cache volume id cannot be set to db");
    return -1;
  }
  return 0;
}

int finish(CmdRunner& runner, const std::string& identifier) {
  std::string mountPath;
  if (runner.getMountPathAndMount(identifier, mountPath) != 0) {
    TOLV_LOG_ERROR("cannot mount cache volume '%s'", identifier.c_str());
    return -1;
  }
  // The disk caches are block copies of every user's files: the volume is root's alone, and what an older
  // release left readable by others is closed. Its images and the repository's locks and caches get new
  // files, so that whoever opened one while it was open to them holds nothing of what follows.
  try {
    const std::string root = Platform::systemPath(mountPath);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(root, ec))) {
      const std::vector<tolvkit::Path> linked =
          tolvkit::restrictToOwner(tolvkit::Path(root), [](const tolvkit::Path& file) {
            return file.basename().posix_str() == KextDevice::kImageName ||
                   DedupEngine::Worker::WorkerLock::isRenewedOnTightening(file);
          });
      if (!linked.empty()) TOLV_LOG_WARN("%s", tolvkit::linkedLeftNote(tolvkit::Path(root), linked).c_str());
    }
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("cannot make cache volume '%s' private: %s", mountPath.c_str(), e.what());
    return -1;
  }
  if (runner.disableSpotlightIndexing(mountPath) != 0) TOLV_LOG_WARN("fail to disable spotlight indexing");
  if (runner.disableTimeMachineBackup(mountPath) != 0) TOLV_LOG_WARN("fail to disable timechine backup");
  Cache::KVService& settings = Cache::KVService::getInstance();
  if (settings.set(Cache::KVService::KEY_CACHE_VOL_ID, identifier) < 0) {
    TOLV_LOG_ERROR("cache volume id cannot be insert into db");
    return -1;
  }
  if (settings.set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mountPath) < 0) {
    TOLV_LOG_ERROR("cache volume mount path cannot be insert into db");
    return -1;
  }
  return 0;
}

}  // namespace

int createDefaultSkipVolume() {
  TOLV_LOG_INFO("CreateDefaultSkipVolumeJob");
  makeWorkingFolders();
  std::string storedUuid;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_UUID, storedUuid) < 0) {
    TOLV_LOG_ERROR("cache volume info cannot be get from db");
    return -1;
  }
  std::string container;
  if (getSystemContainerIdentifier(container) != 0) {
    TOLV_LOG_ERROR("failed to get '/' container disk");
    return -1;
  }
  CmdRunner runner;
  std::string identifier;
  if (!storedUuid.empty() && findByUuid(runner, container, storedUuid, identifier) != 0) return -1;
  if (identifier.empty() && adoptByName(runner, container, identifier) != 0) return -1;
  if (identifier.empty() && createVolume(runner, container, identifier) != 0) return -1;
  return finish(runner, identifier);
}
