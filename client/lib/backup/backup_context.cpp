/*
 * Holds the state of a backup run (event, snapshot, resume record, status, error) behind one mutex
 * and saves changes to the system database. The event and the snapshot must be set first; then
 * initResumeInfo builds a new image map from the snapshot's layout, or getResumeInfoFromDB
 * followed by initFromExistingResumeInfo continues a stored one. During the run the image methods
 * find an entry by the key taken from the image name, change it and write the map back. Getters
 * return copies, so a caller's value does not follow later changes. Helpers ending in "Locked"
 * expect the mutex to be held already, as it cannot be taken twice by one thread.
 */
#include <korvi-daemon/backup/backup_context.h>

#include <set>
#include <utility>

#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/backup/image_rename.h>
#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

using backup_log::kRunComponent;

// Errors the user must be told about first: once one is recorded, later ones of a run do not
// replace it.
const std::set<std::string>& consoleExceptionSet() {
  // Compared as whole strings with BackupError::exception in setBackupError, so a name spelled
  // differently there loses its precedence.
  static const std::set<std::string> names = {
      "tolvkit::exception::QuotaExceeded",
      "Korvi::Agent::SnapshotFailed",
      "Korvi::Agent::NoCustomeVolumeMatch",
      "Korvi::Agent::KextInitFailed",
      "Korvi::Agent::NoFullDiskAccess",
      "Korvi::Agent::SecureTokenAccessFailed",
      "Korvi::Agent::SnapshotNoEnoughSpace",
      "tolvkit::exception::NoSpace",
      "tolvkit::exception::server::AgentCapabilitiesNotSupported",
      "Korvi::Agent::SnapshotNoFoundToRename",
      "Korvi::Agent::VolumeOrFileCorrupt",
      "Korvi::Agent::HfsNotMount",
  };
  return names;
}

// A system volume snapshotted by a system update is not copied on its own: its progress is not
// tracked.
constexpr double kUntrackedProgress = -1.0;

bool isBackedUpImage(APFSVolumeTYPE type) { return type == APFSVolumeTYPE::Backup; }

// A group is one image with one progress entry per member volume, keyed by the volume's uuid. With
// a system and a data volume under an update snapshot, the system volume starts at -1.0 and the
// data volume at 0.0.
ImageResumeInfo newImage(const APFSVolumeGroup& group) {
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  const bool updateSnapshot = group.snapshot_id.rfind(kSystemUpdateSnapshotPrefix, 0) == 0;
  ImageResumeInfo image;
  for (const APFSVolume& volume : group.apfs_volumes) {
    image.volume_progress_infos[volume.uuid] =
        updateSnapshot && volume.role == kApfsRoleSystem ? kUntrackedProgress : 0.0;
  }
  return image;
}

// A stand-alone volume is an image of its own and starts at 0.0 whatever its role.
ImageResumeInfo newImage(const APFSVolume& volume) {
  ImageResumeInfo image;
  image.volume_progress_infos[volume.uuid] = 0.0;
  return image;
}

// The image map's entry of a layout record named `imageName`; nullptr when it has none.
const ImageResumeInfo* trackedImage(const ResumeInfo& resume, const std::string& imageName) {
  if (imageName.empty()) return nullptr;
  // The result points into the image map, so it may be used only while the mutex is held.
  auto found = resume.image_info_map.find(ImageHelper::getImageUUID(imageName));
  return found == resume.image_info_map.end() ? nullptr : &found->second;
}

}  // namespace

BackupPolicy BackupContext::getBackupPolicy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_.policy;
}

// With `save` the database is written first: when that fails, -1 is returned and the old event
// stays in memory. Without `save` only the memory changes.
int BackupContext::setEventInfo(const BackupRestoreEvent& event, bool save) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (save && SystemDB::addBackupRestoreEvent(event) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update system db failed\n");
    return -1;
  }
  event_ = event;
  return 0;
}

BackupRestoreEvent BackupContext::getEventInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_;
}

// Same order as setEventInfo: a failed save leaves the old snapshot in place. The resume record is
// not touched; its images follow a new layout only through the init methods.
int BackupContext::setSnapshotInfo(const SnapshotInfo& snapshot, bool save) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (save && SystemDB::updateSnapshot(snapshot) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update system db failed\n");
    return -1;
  }
  snapshot_ = snapshot;
  return 0;
}

SnapshotInfo BackupContext::getSnapshotInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

// Kept in memory only; nothing is written to the database here.
void BackupContext::setStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

std::string BackupContext::getStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool BackupContext::setTargetPartitionNumber(const std::string& identifier, int32_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Points into the layout of snapshot_ itself, so the assignment below changes the stored record
  // and not a copy.
  APFSVolume* target = nullptr;
  snapshot_.device_spec.disk_layout.forEachVolume([&](APFSVolume& volume) {
    if (volume.identifier == identifier) target = &volume;
    return target == nullptr;
  });
  if (!target) {
    BACKUP_LOG_ERROR(kRunComponent, "identifier '%s' not found in snapshot info", identifier.c_str());
    return false;
  }
  target->target_partition_number = number;
  // The number is already set in memory here, so after a failed save false is returned although
  // the memory holds the new number.
  if (SystemDB::updateSnapshot(snapshot_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update system db failed");
    return false;
  }
  return true;
}

// Text for error lines: the keys joined by ", ", or "{ }" for an empty map.
std::string BackupContext::imageKeysLocked() const {
  if (resume_.image_info_map.empty()) return "{ }";
  std::string keys;
  for (const auto& [key, image] : resume_.image_info_map) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  return keys;
}

// Logs a miss together with the keys that do exist. The pointer is valid only under the caller's
// lock. Each caller picks its own answer for nullptr: isRetryWithCBT says false, reachRetryLimit
// and isComplete say true.
ImageResumeInfo* BackupContext::knownImageLocked(const std::string& imageKey) {
  auto found = resume_.image_info_map.find(imageKey);
  if (found != resume_.image_info_map.end()) return &found->second;
  BACKUP_LOG_ERROR(kRunComponent, "fail to find '%s', key in image_info_map '%s'", imageKey.c_str(),
                   imageKeysLocked().c_str());
  return nullptr;
}

bool BackupContext::isRetryWithCBT(const std::string& imageKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ImageResumeInfo* image = knownImageLocked(imageKey);
  // True for retry counts 0, 1 and 2. From 3 on it is false while reachRetryLimit still allows 3,
  // 4 and 5.
  return image && image->retry_count < 3;
}

bool BackupContext::reachRetryLimit(const std::string& imageKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ImageResumeInfo* image = knownImageLocked(imageKey);
  // The limit is reached at count 6. An unknown image counts as at its limit, so it is not retried
  // on the strength of this answer.
  return !image || image->retry_count > 5;
}

void BackupContext::increaseRetryCount(const std::string& imageKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  ImageResumeInfo* image = knownImageLocked(imageKey);
  if (!image) return;
  // The count stays raised in memory even when saving fails; the caller learns of that only
  // through the log.
  ++image->retry_count;
  if (SystemDB::updateResumeImageInfoMap(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "fail to update retry count for '%s'", imageKey.c_str());
  }
}

bool BackupContext::isComplete(const std::string& imageKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ImageResumeInfo* image = knownImageLocked(imageKey);
  return !image || image->offset == ImageResumeInfo::kCompleteOffset;
}

bool BackupContext::setComplete(const std::string& imageKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  ImageResumeInfo* image = knownImageLocked(imageKey);
  if (!image) return false;
  image->offset = ImageResumeInfo::kCompleteOffset;
  for (auto& [volume, progress] : image->volume_progress_infos) {
    // A negative value marks an untracked volume and must stay negative: calculateTotalProgress
    // and getProgressJson recognise such volumes by the sign alone.
    if (progress >= 0) progress = 100.0;
  }
  if (SystemDB::updateResumeImageInfoMap(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "fail to set '%s' as complete", imageKey.c_str());
    return false;
  }
  return true;
}

bool BackupContext::increaseOpenNumber(const std::string& imageKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = resume_.image_info_map.find(imageKey);
  if (found == resume_.image_info_map.end()) {
    BACKUP_LOG_ERROR(kRunComponent, "fail to open image '%s', uuid in image_info_map %s", imageKey.c_str(),
                     imageKeysLocked().c_str());
    return false;
  }
  ++found->second.open_number;
  if (SystemDB::updateResumeImageInfoMap(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update image_info_map failed");
    return false;
  }
  return true;
}

// Takes an object name, not an image key: the name yields both the key and the sequence number.
// Number and offset go out in one write of the map, so they are saved as a pair. An offset equal
// to kCompleteOffset would make isComplete answer true.
bool BackupContext::updateCheckpointInfo(const std::string& objectName, uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = resume_.image_info_map.find(ImageHelper::getImageUUID(objectName));
  if (found == resume_.image_info_map.end()) {
    BACKUP_LOG_ERROR(kRunComponent, "fail to checkpoint image '%s', uuid in image_info_map %s", objectName.c_str(),
                     imageKeysLocked().c_str());
    return false;
  }
  found->second.checkpoint_number = ImageHelper::getImageSequence(objectName);
  found->second.offset = offset;
  if (SystemDB::updateResumeImageInfoMap(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update image_info_map failed");
    return false;
  }
  return true;
}

// Takes a batch of reports. An entry with an unknown image or volume is logged and skipped without
// failing the others, so true does not mean that each report was stored.
bool BackupContext::updateVolumeProgress(const std::vector<VolumeProgress>& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  for (const auto& [imageKey, volume, percent] : progress) {
    auto image = resume_.image_info_map.find(imageKey);
    if (image == resume_.image_info_map.end()) {
      BACKUP_LOG_WARN(kRunComponent, "image '%s' is not in image_info_map, skip its progress", imageKey.c_str());
      continue;
    }
    auto stored = image->second.volume_progress_infos.find(volume);
    if (stored == image->second.volume_progress_infos.end()) {
      BACKUP_LOG_WARN(kRunComponent, "volume '%s' is not in image '%s' of image_info_map, skip its progress",
                      volume.c_str(), imageKey.c_str());
      continue;
    }
    // Stored progress only rises: after 55, a late report of 40 is dropped and one of 60 is kept.
    if (percent > stored->second) {
      stored->second = percent;
      changed = true;
    }
  }
  // Without a rise there is nothing to save, which spares a database write for repeated reports.
  if (!changed) return true;
  const double total = calculateTotalProgress(resume_);
  if (SystemDB::updateResumeImageInfoMap(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update image_info_map failed");
    return false;
  }
  // The total never falls here. An image added by initFromExistingResumeInfo starts at 0.0 and can
  // lower the computed value; the old total then stands until the new one exceeds it.
  if (total > resume_.total_progress) {
    resume_.total_progress = total;
    if (SystemDB::updateTotalProgress(resume_.running_task_id, total) < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "fail to update total_progress");
      return false;
    }
  }
  return true;
}

// Volume progress makes up 90 points and the share of complete images 10. Example: two images, one
// complete, with volumes at 100, 50 and -1: the average is 75, giving 67.5, plus 10 * 0.5 = 5, so
// 72.5.
double BackupContext::calculateTotalProgress(const ResumeInfo& resume) {
  size_t volumes = 0;
  double sum = 0;
  size_t complete = 0;
  for (const auto& [key, image] : resume.image_info_map) {
    if (image.offset == ImageResumeInfo::kCompleteOffset) ++complete;
    for (const auto& [volume, progress] : image.volume_progress_infos) {
      // An untracked volume is left out of both the sum and the count, so it does not pull the
      // average down.
      if (progress < 0) continue;
      ++volumes;
      sum += progress;
    }
  }
  // With no tracked volume the average counts as 100, and with no image the ratio below is 1.0.
  // This avoids dividing by zero and makes an empty map give 100.
  const double average = volumes == 0 ? 100.0 : sum / static_cast<double>(volumes);
  const size_t images = resume.image_info_map.size();
  const double ratio = images == 0 ? 1.0 : static_cast<double>(complete) / static_cast<double>(images);
  return 90 * average / 100 + 10 * ratio;
}

// Adds an entry for each layout image of type Backup. `changed` is set once an entry is added, so
// the caller can tell whether a save is needed. Entries added before a failure stay in the map.
bool BackupContext::addImagesLocked(bool keepExisting, bool& changed) {
  auto add = [&](const std::string& imageName, ImageResumeInfo&& image) {
    const std::string key = ImageHelper::getImageUUID(imageName);
    // With `keepExisting` a known key keeps its offset, counts and progress. Without it a known
    // key is an error, whether two layout records share it or the map was filled before, so
    // initResumeInfo cannot be repeated on a filled map.
    if (resume_.image_info_map.count(key) != 0) {
      if (keepExisting) {
        BACKUP_LOG_INFO(kRunComponent, "Image name '%s' appeared in the last device spec", imageName.c_str());
        return true;
      }
      BACKUP_LOG_ERROR(kRunComponent, "Event info: %s", event_.toLogString().c_str());
      BACKUP_LOG_ERROR(kRunComponent, "Repeat image name: %s, it's not allowed", imageName.c_str());
      return false;
    }
    resume_.image_info_map.emplace(key, std::move(image));
    changed = true;
    return true;
  };
  const bool added = std::as_const(snapshot_.device_spec.disk_layout).forEachImage([&](const auto& image) {
    // Records that are not backed up answer true, so the walk passes over them and does not end as
    // a failure. The record's type selects the newImage overload for a group or a volume.
    return !isBackedUpImage(image.type) || add(image.image_name, newImage(image));
  });
  if (!added) return false;
  // Tests the whole map, not just this pass: with a loaded resume record it passes even when the
  // layout added nothing.
  if (resume_.image_info_map.empty()) {
    BACKUP_LOG_ERROR(kRunComponent, "No image need to backup, something strange");
    return false;
  }
  return true;
}

bool BackupContext::initResumeInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Must be set before saving: the record is looked up later by this id. It comes from event_, so
  // setEventInfo has to run earlier.
  resume_.running_task_id = event_.running_task_id;
  bool changed = false;
  if (!addImagesLocked(false, changed)) return false;
  if (SystemDB::addResumeInfo(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "fail to add resume info");
    return false;
  }
  return true;
}

// Expects the stored record to be loaded already. Images new in the layout are added; entries
// whose image is gone from the layout are not removed. The database is written only when something
// was added.
bool BackupContext::initFromExistingResumeInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  if (!addImagesLocked(true, changed)) return false;
  if (changed && SystemDB::updateResumeImageInfoMap(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update image_info_map failed");
    return false;
  }
  return true;
}

bool BackupContext::getResumeInfoFromDB(uint64_t runningTaskId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any non-zero result counts as failure here, not just a negative one as in the write calls.
  if (SystemDB::getResumeInfo(runningTaskId, resume_) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "fail to get resume info with running task id %llu",
                     static_cast<unsigned long long>(runningTaskId));
    return false;
  }
  return true;
}

ResumeInfo BackupContext::getResumeInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return resume_;
}

// Renames in the snapshot only; the image map keeps its keys. Progress is therefore found under
// the new name only if getImageUUID gives the same key for it.
bool BackupContext::updateDeviceSpec(const std::string& oldName, const std::string& newName) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!snapshotinfo::updateDeviceSpec(oldName, newName, snapshot_)) return false;
  if (SystemDB::updateSnapshot(snapshot_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update system db failed");
    return false;
  }
  return true;
}

Json::Value BackupContext::getProgressJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value individual(Json::arrayValue);
  // The image is passed in separately because a group's members share the entry found by the
  // group's image name, not by their own.
  auto addVolume = [&](const ImageResumeInfo& image, const APFSVolume& volume) {
    auto found = image.volume_progress_infos.find(volume.uuid);
    if (found == image.volume_progress_infos.end()) {
      BACKUP_LOG_WARN(kRunComponent, "volume '%s' of image '%s' has no progress, left out", volume.uuid.c_str(),
                      volume.image_name.c_str());
      return;
    }
    // Untracked volumes are not reported at all, so the negative mark never shows up as a
    // percentage.
    if (found->second < 0) return;
    Json::Value entry(Json::objectValue);
    entry["alias_name"] = volume.alias_name;
    entry["identifier"] = volume.identifier;
    entry["mount_path"] = volume.mount_path;
    entry["progress"] = found->second;
    individual.append(entry);
  };
  for (const APFSContainer& container : snapshot_.device_spec.disk_layout.apfs_containers) {
    // In each container the group members come before the stand-alone volumes. Records without a
    // tracked image are passed over silently.
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      const ImageResumeInfo* image = trackedImage(resume_, group.image_name);
      if (!image) continue;
      for (const APFSVolume& volume : group.apfs_volumes) addVolume(*image, volume);
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      const ImageResumeInfo* image = trackedImage(resume_, volume.image_name);
      if (image) addVolume(*image, volume);
    }
  }
  Json::Value json(Json::objectValue);
  json["individual_progress"] = individual;
  json["total_progress"] = resume_.total_progress;
  json["delta_size"] = 0;
  json["platform"] = "macOS";
  return json;
}

void BackupContext::setBackupError(const BackupError& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tests the error already held, not the new one. An unlisted error is replaced by whatever
  // follows; a listed one stays until modifyForRetakeSnapshot clears it. Example: unlisted A, then
  // tolvkit::exception::NoSpace, then B leaves NoSpace.
  if (consoleExceptionSet().count(error_.exception) != 0) {
    BACKUP_LOG_INFO(kRunComponent, "already get known '%s', only insert activity log with '%s'",
                    error_.exception.c_str(), error.exception.c_str());
    return;
  }
  error_ = error;
}

BackupContext::BackupError BackupContext::getBackupError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// Prepares the run for another snapshot: marks the present one as failed, detaches it from the
// event and restarts the progress. Memory is changed first, then up to three tables are written
// one after another; a failure returns -1 and leaves the earlier writes in place.
int BackupContext::modifyForRetakeSnapshot(SnapshotInfo::SnapshotError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.error = error;
  snapshot_.status = "error";
  event_.snapshot_id = 0;
  event_.first_device_spec_uploaded = false;
  event_.consistency_checked = false;
  bool hasResume = false;
  if (SystemDB::hasResumeInfo(hasResume, event_.running_task_id) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "Failed to query ResumeInfo");
    return -1;
  }
  if (hasResume) {
    // Replaces the resume record in memory with the stored one, so changes that were never saved
    // are dropped before the reset.
    if (SystemDB::getResumeInfo(event_.running_task_id, resume_) != 0) {
      BACKUP_LOG_ERROR(kRunComponent, "fail to get resume info with running task id %llu",
                       static_cast<unsigned long long>(event_.running_task_id));
      return -1;
    }
    resume_.total_progress = 0;
    resume_.delta_upload = ProgressInfo();
    resume_.transfer = ProgressInfo();
    for (auto& [key, image] : resume_.image_info_map) {
      // From 0 the new attempt has its full number of retries, and isRetryWithCBT is true again.
      // open_number and checkpoint_number are not reset.
      image.retry_count = 0;
      image.offset = 0;
      for (auto& [volume, progress] : image.volume_progress_infos) progress = 0.0;
    }
  }
  // Without this a listed error of the failed attempt would block each later one in
  // setBackupError.
  error_ = BackupError();
  if (SystemDB::updateSnapshot(snapshot_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update snapshot_table failed");
    return -1;
  }
  if (SystemDB::addBackupRestoreEvent(event_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update backup_restore_event_table failed");
    return -1;
  }
  // Written only when a stored record was found; a run that has none yet gets its record from
  // initResumeInfo.
  if (hasResume && SystemDB::updateResumeInfo(resume_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "update resume_info_table failed");
    return -1;
  }
  return 0;
}
