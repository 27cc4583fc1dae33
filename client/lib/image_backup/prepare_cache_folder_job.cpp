/*
 * Prepares one cache folder for each image that a backup run still has to write: a clone of the
 * base run's folder when the base is usable, otherwise a new empty one. `handle` walks the
 * containers of the record; for each image a check compares the run's layout with the base record
 * and the disk and fills a `BaseCheck`, from which `cloneOrCreateFolder` chooses. The checks also
 * write the clone counts into the handler's copy of the record, which is stored at the end. In
 * these checks -1 is an error that ends the run, while 0 with `usable` unset merely means a full
 * backup.
 */
#include <korvi-daemon/image_backup/prepare_cache_folder_job.h>

#include <cerrno>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/image_backup/cache_folder.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/utility/utility.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

// After this many consecutive clones the cache starts afresh, so that damage cannot travel on.
constexpr int64_t kCloneReferenceLimit = 20;

// Compares by image key, since names can carry a path. The return type follows the constness of
// `images`: a writable pointer for the run's own record, a const one for the base. It points into
// the container, so it holds as long as no image is added or removed. Of two images with the same
// key the first wins.
template <class Images>
auto findRunImage(Images& images, const std::string& imageKey) -> decltype(&images.front()) {
  for (auto& image : images) {
    if (ImageHelper::getImageUUID(image.image_name) == imageKey) return &image;
  }
  return nullptr;
}

// Scans instead of looking the name up, because the entries are filed under full image names while
// callers hold the bare key. The pointer lies inside `record` and must not outlive it.
const BaseImage* findRunBaseImage(const SnapshotInfo& record, const std::string& imageKey) {
  for (const auto& [name, base] : record.base_images) {
    if (ImageHelper::getImageUUID(name) == imageKey) return &base;
  }
  return nullptr;
}

// Steps shared by both checks: the run's image (its count reset), its base entry and the base
// record. 1 to go on with `baseRecord`; 0 when there is no base; -1 on an error.
int loadBaseRecord(SnapshotInfo& record, const std::string& imageKey, DeviceSpec::Image*& image,
                   SnapshotInfo& baseRecord, bool& expected) {
  image = findRunImage(record.device_spec.images, imageKey);
  if (image == nullptr) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot find image uuid '%s' in device spec images", imageKey.c_str());
    return -1;
  }
  // Reset before any return of 0, so that a run without a usable base starts its chain at 0.
  // `countCloneReference` overwrites it when the base does serve. As `image` points into `record`,
  // the value is stored with the record.
  image->current_reference_count = 0;
  const BaseImage* base = findRunBaseImage(record, imageKey);
  if (base == nullptr) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot find image uuid '%s' in base images", imageKey.c_str());
    return -1;
  }
  // An id of 0 or below means there is no base record to compare with. `expected` stays false, so
  // `handle` does not report a missing base for it.
  if (base->base_snapshot_id <= 0) return 0;
  if (SystemDB::getSnapshotByID(base->base_snapshot_id, baseRecord) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get snapshot info by id '%llu'\n",
                     static_cast<unsigned long long>(base->base_snapshot_id));
    return -1;
  }
  // From here on a base is known to have existed: if the check then leaves `usable` false,
  // `handle` writes an activity log entry.
  expected = true;
  return 1;
}

// The container of the base record with the same uuid and size; false (logged) when it is gone
// or was resized.
bool isSameBaseContainer(const SnapshotInfo& baseRecord, const APFSContainer& container) {
  APFSContainer baseContainer;
  if (!baseRecord.getAPFSContainerByUuid(container.uuid, baseContainer)) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "cannot find container uuid '%s' in base", container.uuid.c_str());
    return false;
  }
  // Any difference counts, growth as well as shrinkage: 1000 now against 2000 in the base gives a
  // full backup.
  if (baseContainer.total_size != container.total_size) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "container size '%llu' mismatch as base size '%llu', full backup",
                    static_cast<unsigned long long>(container.total_size),
                    static_cast<unsigned long long>(baseContainer.total_size));
    return false;
  }
  return true;
}

// The base record merely says that the snapshot was taken; this asks the disk, by the current
// volume's identifier, whether it is still there. False leads to a full backup, not to an error.
bool volumeHasBaseSnapshot(const APFSVolume& volume, const std::string& snapshotName) {
  CmdRunner runner;
  if (runner.isVolumeHasSnapshot(volume.identifier, snapshotName)) return true;
  BACKUP_LOG_WARN(backup_log::kRunComponent, "cannot find volume '%s' base snapshot, will perform full backup",
                  volume.alias_name.c_str());
  return false;
}

// The base usable: counts on from the base's image, or from none when the base did not back the
// image up; -1 when the base record lacks the image.
int countCloneReference(const SnapshotInfo& baseRecord, const std::string& imageKey, bool baseBackedUp,
                        DeviceSpec::Image& image, bool& refLimit) {
  const DeviceSpec::Image* baseImage = findRunImage(baseRecord.device_spec.images, imageKey);
  if (baseImage == nullptr) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "fail to find '%s' in base snapshot images", imageKey.c_str());
    return -1;
  }
  // A base at 18 gives previous 18 and current 19. A base that did not back the image up gives
  // previous -1 and so current 0, the start of a new chain.
  image.previous_reference_count = baseBackedUp ? baseImage->current_reference_count : -1;
  image.current_reference_count = image.previous_reference_count + 1;
  // A base at 19 makes 20 and reaches the limit: current falls back to 0, previous keeps 19, and
  // `refLimit` makes `cloneOrCreateFolder` take a new folder. A run based on this one then counts
  // 1.
  if (image.current_reference_count >= kCloneReferenceLimit) {
    refLimit = true;
    image.current_reference_count = 0;
  }
  return 0;
}

}  // namespace

// Returns 0 for a usable and for an unusable base alike; the answer is in `check`. One member that
// fails rejects the whole group, because the members share one image.
int PrepareCacheFolderJob::checkVolumeGroupBase(SnapshotInfo& record, const APFSContainer& container,
                                                const APFSVolumeGroup& group, BaseCheck& check) {
  const std::string imageKey = ImageHelper::getImageUUID(group.image_name);
  DeviceSpec::Image* image = nullptr;
  SnapshotInfo baseRecord;
  const int loaded = loadBaseRecord(record, imageKey, image, baseRecord, check.expected);
  if (loaded <= 0) return loaded;
  if (!isSameBaseContainer(baseRecord, container)) return 0;
  APFSVolumeGroup baseGroup;
  if (!baseRecord.getAPFSVolumeGroupByUuid(container.uuid, group.uuid, baseGroup)) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "cannot find volume_group uuid '%s' in base", group.uuid.c_str());
    return 0;
  }
  // The loop below walks both lists with one index, so equal lengths are its precondition.
  if (baseGroup.apfs_volumes.size() != group.apfs_volumes.size()) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "base vg volume %d != cur vg volume %d",
                    static_cast<int>(baseGroup.apfs_volumes.size()), static_cast<int>(group.apfs_volumes.size()));
    return 0;
  }
  // A system update replaces the sealed system volume and its snapshot: that pair cannot match
  // and need not, the copy takes the system volume whole.
  const bool updateSnapshot = group.snapshot_id.rfind(kSystemUpdateSnapshotPrefix, 0) == 0;
  // Members are paired by position: the same volumes listed in another order fail on role or uuid
  // and lead to a full backup.
  for (size_t i = 0; i < group.apfs_volumes.size(); ++i) {
    const APFSVolume& current = group.apfs_volumes[i];
    const APFSVolume& base = baseGroup.apfs_volumes[i];
    BACKUP_LOG_INFO(backup_log::kRunComponent, "=vg '%s' volume '%s'", group.uuid.c_str(), current.identifier.c_str());
    BACKUP_LOG_INFO(backup_log::kRunComponent, "=base volume '%s', cur_volume '%s'", base.uuid.c_str(),
                    current.uuid.c_str());
    BACKUP_LOG_INFO(backup_log::kRunComponent, "=base role '%d', cur_volume '%d'", base.role, current.role);
    // Skips both the uuid and the snapshot test, but for the system pair alone; the other members
    // are still compared.
    if (updateSnapshot && base.role == kApfsRoleSystem && current.role == kApfsRoleSystem) continue;
    if (base.role != current.role || base.uuid != current.uuid) return 0;
    // A base member without a snapshot id of its own falls back to that of its group.
    const std::string snapshotName = base.snapshot_id.empty() ? baseGroup.snapshot_id : base.snapshot_id;
    if (!volumeHasBaseSnapshot(current, snapshotName)) return 0;
  }
  // Set before counting: a base at the clone limit is still usable, so `handle` reports no missing
  // snapshot for it, and `refLimit` alone keeps it from being cloned.
  check.usable = true;
  return countCloneReference(baseRecord, imageKey, baseGroup.type == APFSVolumeTYPE::Backup, *image, check.refLimit);
}

// Same contract as `checkVolumeGroupBase`, for a volume with its own image. It is found by uuid,
// so no pairing or role test is needed, and there is no group snapshot to fall back on.
int PrepareCacheFolderJob::checkVolumeBase(SnapshotInfo& record, const APFSContainer& container,
                                           const APFSVolume& volume, BaseCheck& check) {
  const std::string imageKey = ImageHelper::getImageUUID(volume.image_name);
  DeviceSpec::Image* image = nullptr;
  SnapshotInfo baseRecord;
  const int loaded = loadBaseRecord(record, imageKey, image, baseRecord, check.expected);
  if (loaded <= 0) return loaded;
  if (!isSameBaseContainer(baseRecord, container)) return 0;
  APFSVolume baseVolume;
  if (!baseRecord.getAPFSVolumeByUuid(container.uuid, volume.uuid, baseVolume)) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "cannot find apfs volume uuid '%s' in base", volume.uuid.c_str());
    return 0;
  }
  if (!volumeHasBaseSnapshot(volume, baseVolume.snapshot_id)) return 0;
  check.usable = true;
  return countCloneReference(baseRecord, imageKey, baseVolume.type == APFSVolumeTYPE::Backup, *image, check.refLimit);
}

// A base that fails one of the conditions leads to an empty folder and success. A copy that was
// started and failed is an error, without a fallback to an empty folder.
int PrepareCacheFolderJob::cloneOrCreateFolder(const SnapshotInfo& record, const std::string& mountPath,
                                               const std::string& imageKey, const std::string& target,
                                               const BaseCheck& check, bool retry) const {
  const BaseImage* base = findRunBaseImage(record, imageKey);
  if (base == nullptr) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot get base images for image uuid '%s'", imageKey.c_str());
    return -1;
  }
  std::string baseFolder;
  // The order matters: `getCacheFolderName` fills `baseFolder`, which the tests after it read. The
  // folder needs rows in the database as well as a place on the volume; with just one of the two,
  // a new folder is made.
  if (base->base_snapshot_id > 0 && check.usable && !check.refLimit && retry &&
      CacheFolder::getCacheFolderName(imageKey, base->base_snapshot_id, baseFolder) &&
      recordedFolders_.count(baseFolder) != 0 && CacheFolder::exists(mountPath + "/" + baseFolder)) {
    const std::string basePath = mountPath + "/" + baseFolder;
    BACKUP_LOG_INFO(backup_log::kRunComponent, "tried clone from '%s' to '%s'", basePath.c_str(), target.c_str());
    if (AgentBackup::copyFile(basePath, target, false) != 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot clone file from '%s' to '%s', errno %d", basePath.c_str(),
                       target.c_str(), errno);
      return -1;
    }
    return 0;
  }
  if (check.refLimit) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "reference count reach %d, force full backup",
                    static_cast<int>(kCloneReferenceLimit));
  }
  BACKUP_LOG_INFO(backup_log::kRunComponent, "new cache folder, cache path '%s'", target.c_str());
  if (AgentBackup::mkPath(target, 0700) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot craete path '%s', errno %d", target.c_str(), errno);
    return -1;
  }
  return 0;
}

int PrepareCacheFolderJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "PrepareCacheFolderJob");
  // A working copy: the new counts reach the context through `setSnapshotInfo` at the end, so a
  // run that fails while preparing folders leaves the stored counts as they were.
  SnapshotInfo record = ctx->getSnapshotInfo();
  recordedFolders_.clear();
  std::string mountPath;
  if (CacheFolder::getCacheVolumePath(mountPath) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cache volume mount path cannot be get");
    return JobResponse::Error;
  }
  std::vector<MacCacheInfo> rows;
  if (SystemDB::getMacCacheFile(0, "", "", rows) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot get cache files from db");
    return JobResponse::Error;
  }
  for (const MacCacheInfo& row : rows) recordedFolders_.insert(row.folder);

  std::vector<std::string> removed;
  // One image: `group` is null for a stand-alone volume.
  const auto prepare = [&](const APFSContainer& container, const APFSVolumeGroup* group, const APFSVolume* volume) {
    const char* kind = group != nullptr ? "vg" : "volume";
    const std::string& uuid = group != nullptr ? group->uuid : volume->uuid;
    const std::string imageKey = ImageHelper::getImageUUID(group != nullptr ? group->image_name : volume->image_name);
    std::string folder;
    // The name is built before anything is touched, so a key that is refused ends the run before a
    // path made from it can reach `rmDir`.
    if (!CacheFolder::getCacheFolderName(imageKey, record.id, folder)) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "Cannot prepare folder of %s with uuid '%s'", kind, uuid.c_str());
      return false;
    }
    // A complete image keeps its folder, rows and counts; going on would delete the cache that
    // belongs to it.
    if (ctx->isComplete(imageKey)) return true;
    const std::string target = mountPath + "/" + folder;
    // The name contains this record's id, so such a folder stems from an earlier try of the same
    // run. It goes as a whole, because the new one must start from the base state or from nothing.
    if (CacheFolder::exists(target)) {
      if (AgentBackup::rmDir(target) < 0) {
        BACKUP_LOG_ERROR(backup_log::kRunComponent, "removing cache folder '%s' failed, errno %d", target.c_str(),
                         errno);
        return false;
      }
      removed.push_back(folder);
    }
    BaseCheck check;
    const int checked = group != nullptr ? checkVolumeGroupBase(record, container, *group, check)
                                         : checkVolumeBase(record, container, *volume, check);
    if (checked < 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "Error while checking %s '%s' base snapshot exist", kind,
                       uuid.c_str());
      return false;
    }
    if (check.expected && !check.usable) {
      Json::Value body;
      body["volume_name"] = group != nullptr ? getVolumeNameList(*group) : volume->alias_name;
      ClientLogService::getInstance().insertActivityLog(Korvi::LOG_SNAPSHOT_MISSING_FULL_BACKUP, body, false, true);
    }
    if (cloneOrCreateFolder(record, mountPath, imageKey, target, check, ctx->isRetryWithCBT(imageKey)) < 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "Cannot prepare folder of %s with uuid '%s'", kind, uuid.c_str());
      return false;
    }
    return true;
  };
  // The checks change the record's images, never its layout: iterate over a copy of the layout.
  const DiskLayout layout = record.device_spec.disk_layout;
  // Groups and volumes not marked for backup get no folder. The first failure ends the run, and
  // later images are not tried.
  for (const APFSContainer& container : layout.apfs_containers) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (group.type == APFSVolumeTYPE::Backup && !prepare(container, &group, nullptr)) return JobResponse::Error;
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      if (volume.type == APFSVolumeTYPE::Backup && !prepare(container, nullptr, &volume)) return JobResponse::Error;
    }
  }

  // The new folders bear the same names as the removed ones, so rows left in place would describe
  // files that are no longer there.
  if (SystemDB::removeMacCacheFolder(removed) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "remove cache folder failed");
    return JobResponse::Error;
  }
  // Must come before the next job: when this record later serves as a base, its
  // `current_reference_count` is what the count goes on from.
  if (ctx->setSnapshotInfo(record, true) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "failed to update snapshot info");
    return JobResponse::Error;
  }
  return doNext(ctx);
}
