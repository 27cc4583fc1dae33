#include <korvi-daemon/image_backup/update_cache_db_job.h>

#include <string>
#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/image_backup/cache_folder.h>
#include <korvi-daemon/kext/cache/lru_cache.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/utility/crypto.h>

#include <korvi-daemon/backup/backup_log.h>

int UpdateCacheDBJob::updateCacheDB(const std::string& mountPath, const std::string& folder, int64_t snapshotId) {
  const std::string folderPath = mountPath + "/" + folder;
  const auto both = [&folderPath](const char* first, const char* second) {
    return CacheFolder::exists(folderPath + "/" + first) && CacheFolder::exists(folderPath + "/" + second);
  };

  std::vector<std::string> files;
  if (both(CacheFolder::kLruIndex, LRUCache::kDataFolderName)) {
    LRUCache lru(folderPath + "/" + CacheFolder::kLruIndex, folderPath + "/" + LRUCache::kDataFolderName);
    // An index that does not load lists no slots; the index itself is still recorded, so a
    // damaged one fails the next check.
    (void)lru.listDataFile(files);
    files.emplace_back(CacheFolder::kLruIndex);
  }
  if (both(CacheFolder::kIntervalIndex, CacheFolder::kIntervalData)) {
    files.emplace_back(CacheFolder::kIntervalData);
    files.emplace_back(CacheFolder::kIntervalIndex);
  }
  if (both(CacheFolder::kDynamicIntervalIndex, CacheFolder::kDynamicIntervalData)) {
    files.emplace_back(CacheFolder::kDynamicIntervalData);
    files.emplace_back(CacheFolder::kDynamicIntervalIndex);
  }

  std::vector<MacCacheInfo> rows;
  const auto addRow = [&](const std::string& file, const std::string& digest) {
    MacCacheInfo row;
    row.snapshot_id = static_cast<uint64_t>(snapshotId);
    row.folder = folder;
    row.file_path = file;
    row.md5 = digest;
    rows.push_back(row);
  };
  for (const std::string& file : files) {
    const std::string path = folderPath + "/" + file;
    const std::string digest = AgentBackup::Utility::Crypto::HashFileMD5(path);
    if (digest.empty()) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "cache md5 calculate failed in file '%s'", path.c_str());
      return -1;
    }
    addRow(file, digest);
  }
  if (both(CacheFolder::kSmallWriteIndex, CacheFolder::kSmallWriteData)) {
    std::string dataDigest;
    std::string indexDigest;
    if (CacheFolder::getSmallWriteCacheMD5(folderPath + "/" + CacheFolder::kSmallWriteData,
                                           folderPath + "/" + CacheFolder::kSmallWriteIndex, dataDigest,
                                           indexDigest) != 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "failed to get small write cache md5");
      return -1;
    }
    addRow(CacheFolder::kSmallWriteData, dataDigest);
    addRow(CacheFolder::kSmallWriteIndex, indexDigest);
  }
  if (rows.empty()) return 0;
  if (SystemDB::addMacCacheFile(rows) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "add db error in target folder '%s', next backup might be full backup",
                     folder.c_str());
    return -1;
  }
  return 0;
}

int UpdateCacheDBJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "UpdateCacheDBJob");
  const SnapshotInfo record = ctx->getSnapshotInfo();
  std::string mountPath;
  if (CacheFolder::getCacheVolumePath(mountPath) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cache volume mount path cannot be get");
    return JobResponse::Error;
  }
  const auto recordFolder = [&](const std::string& imageName) {
    std::string folder;
    if (!CacheFolder::getCacheFolderName(ImageHelper::getImageUUID(imageName), record.id, folder) ||
        updateCacheDB(mountPath, folder, record.id) != 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "update db of path '%s' '%s' failed", mountPath.c_str(),
                       folder.c_str());
      return false;
    }
    return true;
  };
  for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (group.type == APFSVolumeTYPE::Backup && !recordFolder(group.image_name)) return JobResponse::Error;
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      if (volume.type == APFSVolumeTYPE::Backup && !recordFolder(volume.image_name)) return JobResponse::Error;
    }
  }
  return doNext(ctx);
}
