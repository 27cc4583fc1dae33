#include <korvi-daemon/backup/image_rename.h>

#include <type_traits>
#include <vector>

#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/system_db/snapshot_info.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

std::string joinImageNames(const std::vector<std::string>& names) {
  if (names.empty()) return "{ }";
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

bool renameBaseImage(const std::string& oldShort, const std::string& newShort, SnapshotInfo& snapshot) {
  auto found = snapshot.base_images.find(oldShort);
  if (found == snapshot.base_images.end()) {
    std::vector<std::string> keys;
    for (const auto& [key, image] : snapshot.base_images) keys.push_back(key);
    BACKUP_LOG_ERROR(backup_log::kDefaultComponent, "fail to update base image '%s', keys in base images %s",
                     oldShort.c_str(), joinImageNames(keys).c_str());
    return false;
  }
  if (oldShort == newShort) return true;
  BaseImage image = found->second;
  snapshot.base_images.erase(found);
  snapshot.base_images[newShort] = image;
  return true;
}

bool renameSpecImage(const std::string& oldName, const std::string& newName, SnapshotInfo& snapshot) {
  std::vector<std::string> names;
  for (DeviceSpec::Image& image : snapshot.device_spec.images) {
    if (image.image_name == oldName) {
      image.image_name = newName;
      return true;
    }
    names.push_back(image.image_name);
  }
  BACKUP_LOG_ERROR(backup_log::kDefaultComponent, "fail to update device spec image '%s', keys in device spec image %s",
                   oldName.c_str(), joinImageNames(names).c_str());
  return false;
}

bool renameLayoutImage(const std::string& oldShort, const std::string& newShort, SnapshotInfo& snapshot) {
  std::vector<std::string> names;
  const bool searched = snapshot.device_spec.disk_layout.forEachImage([&](auto& image) {
    if (image.type != APFSVolumeTYPE::Backup || image.image_name != oldShort) {
      names.push_back(image.image_name);
      return true;
    }
    image.image_name = newShort;
    // A group's members carry the group's image name.
    if constexpr (std::is_same_v<std::decay_t<decltype(image)>, APFSVolumeGroup>) {
      for (APFSVolume& member : image.apfs_volumes) member.image_name = newShort;
    }
    return false;
  });
  if (!searched) return true;
  BACKUP_LOG_ERROR(backup_log::kDefaultComponent, "fail to update apfs image '%s', keys in apfs container %s",
                   oldShort.c_str(), joinImageNames(names).c_str());
  return false;
}

}  // namespace

namespace snapshotinfo {

bool updateDeviceSpec(const std::string& oldName, const std::string& newName, SnapshotInfo& snapshot) {
  const std::string oldShort = ImageHelper::removeImagePrefix(oldName);
  const std::string newShort = ImageHelper::removeImagePrefix(newName);
  return renameBaseImage(oldShort, newShort, snapshot) && renameSpecImage(oldName, newName, snapshot) &&
         renameLayoutImage(oldShort, newShort, snapshot);
}

}  // namespace snapshotinfo
