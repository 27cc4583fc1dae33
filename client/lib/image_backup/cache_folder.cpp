/*
 * Builds the names and paths of the image cache and digests a small write cache's pair of files. A
 * folder name joins a checked image key with a record id, while the volume's path comes from the
 * key-value store and goes through the platform's path mapping. The index is digested before the
 * data, and then opened to supply the intervals over which the data file is hashed.
 */
#include <korvi-daemon/image_backup/cache_folder.h>

#include <unistd.h>

#include <regex>
#include <utility>
#include <vector>

#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/kext/cache/small_write_cache.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/crypto.h>

namespace CacheFolder {

namespace {

bool isCacheImageKey(const std::string& key) {
  static const std::regex pattern(
      "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"
      "_[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  // Two UUIDs of 36 characters and an underscore make 73; testing the size first keeps long keys
  // away from the regex.
  return key.size() == 73 && std::regex_match(key, pattern);
}

}  // namespace

bool getCacheFolderName(const std::string& imageKey, int64_t recordId, std::string& name) {
  if (!isCacheImageKey(imageKey) || recordId <= 0) {
    // Cut, so that one long key cannot flood the log.
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "refuse cache folder of image key '%.80s' and record %lld",
                     imageKey.c_str(), static_cast<long long>(recordId));
    return false;
  }
  // Record 7 gives the key followed by "_7". The key holds just hex digits, hyphens and an
  // underscore, so no slash can get into the folder name.
  name = imageKey + "_" + std::to_string(recordId);
  return true;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int getCacheVolumePath(std::string& path) {
  std::string mountPath;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mountPath) < 0 ||
      mountPath.empty()) {
    return -1;
  }
  path = Platform::systemPath(mountPath);
  return 0;
}

int getSmallWriteCacheMD5(const std::string& dataFile, const std::string& indexFile, std::string& dataDigest,
                          std::string& indexDigest) {
  indexDigest = AgentBackup::Utility::Crypto::HashFileMD5(indexFile);
  if (indexDigest.empty()) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "get md5 in '%s' failed", indexFile.c_str());
    return -1;
  }
  SmallWriteCache cache(indexFile, dataFile);
  // A short index keeps the whole records before the damage, and so does the digest: the index
  // file's own digest already tells the change.
  (void)cache.openIndexFile();
  dataDigest = AgentBackup::Utility::Crypto::HashFileMD5WithIntervals(dataFile, cache.getIntervals());
  // On this failure indexDigest is already filled, so callers must go by the return code.
  if (dataDigest.empty()) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "get md5 in '%s' failed", dataFile.c_str());
    return -1;
  }
  return 0;
}

}  // namespace CacheFolder
