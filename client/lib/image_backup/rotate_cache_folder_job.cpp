/*
 * Removes the cache folders of earlier backup records and keeps those that the next incremental
 * copy can build on. It first walks the account's records and collects folder names, checking a
 * base image's folder against its recorded hashes, then deletes the folders and last their
 * database rows. The running backup's own record is left out. A failure to read the records,
 * remove a folder or delete the rows ends the job with an error before the next job is called.
 */
#include <korvi-daemon/image_backup/rotate_cache_folder_job.h>

#include <cerrno>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/image_backup/base_objects.h>
#include <korvi-daemon/image_backup/cache_folder.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/utility.h>

#include <korvi-daemon/backup/backup_log.h>

// Returns 0 when every recorded file still has its stored MD5, and -1 on the first mismatch or
// when the rows or small-write digests cannot be read. A folder without rows passes, since there
// is nothing to compare.
int RotateCacheFolderJob::checkCacheConsistance(const std::string& mountPath, const std::string& folder,
                                                int64_t snapshotId) {
  std::vector<MacCacheInfo> rows;
  if (SystemDB::getMacCacheFile(static_cast<uint64_t>(snapshotId), folder, "", rows) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot get file in mac cache table, folder name '%s'", folder.c_str());
    return -1;
  }
  const std::string folderPath = mountPath + "/" + folder;
  const std::string smallData = folderPath + "/" + CacheFolder::kSmallWriteData;
  const std::string smallIndex = folderPath + "/" + CacheFolder::kSmallWriteIndex;
  std::string smallDataDigest;
  std::string smallIndexDigest;
  // If either small-write file is missing, both digests stay empty, so a row that holds a real MD5
  // for one of them fails the comparison below.
  if (CacheFolder::exists(smallIndex) && CacheFolder::exists(smallData) &&
      CacheFolder::getSmallWriteCacheMD5(smallData, smallIndex, smallDataDigest, smallIndexDigest) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "failed to get small write cache md5");
    return -1;
  }
  for (const MacCacheInfo& row : rows) {
    std::string current;
    // The small-write pair is compared by the digests computed together above; other files are
    // hashed whole.
    if (row.file_path == CacheFolder::kSmallWriteData) {
      current = smallDataDigest;
    } else if (row.file_path == CacheFolder::kSmallWriteIndex) {
      current = smallIndexDigest;
    } else {
      current = AgentBackup::Utility::Crypto::HashFileMD5(folderPath + "/" + row.file_path);
    }
    if (current != row.md5) {
      BACKUP_LOG_WARN(backup_log::kRunComponent, "file hash of '%s', cur '%s' mismatch to db '%s'",
                      row.file_path.c_str(), current.c_str(), row.md5.c_str());
      return -1;
    }
  }
  return 0;
}

int RotateCacheFolderJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Rotate cache folder job");
  const BackupRestoreEvent event = ctx->getEventInfo();
  std::string mountPath;
  if (CacheFolder::getCacheVolumePath(mountPath) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cache volume id cannot be insert into db");
    return JobResponse::Error;
  }
  std::vector<SnapshotInfo> records;
  if (SystemDB::getSnapshotList(event.main_account_id, records) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get snapshots from DB with task id '%llu'\n",
                     static_cast<unsigned long long>(event.policy.policy_id));
    return JobResponse::Error;
  }

  std::vector<std::string> scheduled;
  for (const SnapshotInfo& record : records) {
    if (record.id == event.snapshot_id) continue;
    // Decides for one image of one record. A folder escapes removal when the name is empty or
    // refused, or when the image is a base at this record's version and its files check out.
    const auto visit = [&](const std::string& imageName, const std::string& volumeName) {
      if (imageName.empty()) return;
      const std::string imageKey = ImageHelper::getImageUUID(imageName);
      std::string folder;
      // A refused name names no folder this daemon made: nothing to remove.
      if (!CacheFolder::getCacheFolderName(imageKey, record.id, folder)) return;
      // Image and version must both match: if the base of an image is version 5, its folder from
      // version 3 is removed without a check.
      if (BaseObjects::namesImageVersion(event.base_objects, imageKey, record.version_id)) {
        if (checkCacheConsistance(mountPath, folder, record.id) == 0) return;
        BACKUP_LOG_WARN(backup_log::kRunComponent, "cache folder '%s' check failed, remove it", folder.c_str());
        Json::Value body;
        body["volume_name"] = volumeName;
        ClientLogService::getInstance().insertActivityLog(Korvi::LOG_CACHE_MISSING_FULL_BACKUP, body, false, true);
      }
      // Reached by folders that are no base and by bases that failed the check. Nothing is deleted
      // until all records have been walked.
      scheduled.push_back(folder);
    };
    for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      // A group has one image and so one folder; its member volumes are not visited.
      for (const APFSVolumeGroup& group : container.apfs_volume_groups)
        visit(group.image_name, getVolumeNameList(group));
      for (const APFSVolume& volume : container.apfs_volumes) visit(volume.image_name, volume.alias_name);
    }
  }

  for (const std::string& folder : scheduled) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "remove cache path if exist '%s'", folder.c_str());
    const std::string path = mountPath + "/" + folder;
    if (!CacheFolder::exists(path)) {
      // Gone by other means: its rows are still deleted below.
      BACKUP_LOG_WARN(backup_log::kRunComponent, "access path '%s' fail, errno %d", path.c_str(), errno);
      continue;
    }
    if (AgentBackup::rmDir(path) < 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "removing cache folder '%s' failed, errno %d", path.c_str(), errno);
      // Rows are deleted only after the whole loop, so this return keeps all of them, even for
      // folders already removed. A later run that still lists those records takes such folders
      // through the missing-path branch.
      return JobResponse::Error;
    }
  }
  // Takes the full list, including folders that were not found on disk.
  if (SystemDB::removeMacCacheFolder(scheduled) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "remove cache folder failed");
    return JobResponse::Error;
  }
  return doNext(ctx);
}
