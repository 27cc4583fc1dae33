#include <korvi-daemon/mac-utils/disk_layout.h>

#include <utility>

namespace {

constexpr int32_t kSystemRole = 1;

template <class Record>
Json::Value listToJson(const std::vector<Record>& records) {
  Json::Value list(Json::arrayValue);
  for (const Record& record : records) list.append(record.toJson());
  return list;
}

// Each element into a fresh record, appended; an absent or null member adds nothing.
template <class Record>
void appendFromJson(const Json::Value& list, std::vector<Record>& records) {
  for (const Json::Value& element : list) {
    Record record;
    record.fromJson(element);
    records.push_back(std::move(record));
  }
}

Json::Value u64(uint64_t value) { return Json::Value(static_cast<Json::UInt64>(value)); }

const APFSVolume* systemVolume(const std::vector<APFSVolume>& volumes) {
  for (const APFSVolume& volume : volumes) {
    if ((volume.role & kSystemRole) != 0) return &volume;
  }
  return nullptr;
}

}  // namespace

Json::Value APFSVolume::toJson() const {
  Json::Value json(Json::objectValue);
  json["type"] = static_cast<int32_t>(type);
  json["exclude_reason"] = static_cast<int32_t>(exclude_reason);
  json["disk_number"] = disk_number;
  json["partition_number"] = partition_number;
  json["role"] = role;
  json["target_partition_number"] = target_partition_number;
  json["alias_name"] = alias_name;
  json["identifier"] = identifier;
  json["image_name"] = image_name;
  json["file_system"] = file_system;
  json["mount_path"] = mount_path;
  json["snapshot_id"] = snapshot_id;
  json["snapshot_uuid"] = snapshot_uuid;
  json["uuid"] = uuid;
  json["used_size"] = u64(used_size);
  json["quota"] = u64(quota);
  json["reserve"] = u64(reserve);
  return json;
}

void APFSVolume::fromJson(const Json::Value& value) {
  type = static_cast<APFSVolumeTYPE>(value["type"].asInt());
  exclude_reason = static_cast<ExcludeReason>(value["exclude_reason"].asInt());
  disk_number = value["disk_number"].asInt();
  partition_number = value["partition_number"].asInt();
  role = value["role"].asInt();
  target_partition_number = value["target_partition_number"].asInt();
  alias_name = value["alias_name"].asString();
  identifier = value["identifier"].asString();
  image_name = value["image_name"].asString();
  file_system = value["file_system"].asString();
  mount_path = value["mount_path"].asString();
  snapshot_id = value["snapshot_id"].asString();
  snapshot_uuid = value["snapshot_uuid"].asString();
  uuid = value["uuid"].asString();
  used_size = value["used_size"].asUInt64();
  quota = value["quota"].asUInt64();
  reserve = value["reserve"].asUInt64();
}

uint64_t APFSVolumeGroup::getUsedSize() const {
  uint64_t sum = 0;
  for (const APFSVolume& volume : apfs_volumes) sum += volume.used_size;
  return sum;
}

bool APFSVolumeGroup::getSystemAPFSVolume(APFSVolume& volume) const {
  const APFSVolume* found = systemVolume(apfs_volumes);
  if (found == nullptr) return false;
  volume = *found;
  return true;
}

std::string APFSVolumeGroup::getSystemIdentifier() const {
  const APFSVolume* found = systemVolume(apfs_volumes);
  return found == nullptr ? std::string() : found->identifier;
}

std::string APFSVolumeGroup::getSystemAliasName() const {
  const APFSVolume* found = systemVolume(apfs_volumes);
  return found == nullptr ? std::string() : found->alias_name;
}

Json::Value APFSVolumeGroup::toJson() const {
  Json::Value json(Json::objectValue);
  json["type"] = static_cast<int32_t>(type);
  json["exclude_reason"] = static_cast<int32_t>(exclude_reason);
  json["is_boot_volume_group"] = is_boot_volume_group;
  json["image_name"] = image_name;
  json["snapshot_id"] = snapshot_id;
  json["uuid"] = uuid;
  json["apfs_volumes"] = listToJson(apfs_volumes);
  return json;
}

void APFSVolumeGroup::fromJson(const Json::Value& value) {
  type = static_cast<APFSVolumeTYPE>(value["type"].asInt());
  exclude_reason = static_cast<ExcludeReason>(value["exclude_reason"].asInt());
  is_boot_volume_group = value["is_boot_volume_group"].asBool();
  image_name = value["image_name"].asString();
  snapshot_id = value["snapshot_id"].asString();
  uuid = value["uuid"].asString();
  appendFromJson(value["apfs_volumes"], apfs_volumes);
}

Json::Value PhysicalStore::toJson() const {
  Json::Value json(Json::objectValue);
  json["identifier"] = identifier;
  json["uuid"] = uuid;
  json["size"] = u64(size);
  json["internal"] = internal;
  json["media_name"] = media_name;
  return json;
}

void PhysicalStore::fromJson(const Json::Value& value) {
  identifier = value["identifier"].asString();
  uuid = value["uuid"].asString();
  size = value["size"].asUInt64();
  if (value.isMember("internal")) internal = value["internal"].asBool();
  if (value.isMember("media_name")) media_name = value["media_name"].asString();
}

Json::Value APFSContainer::toJson() const {
  Json::Value json(Json::objectValue);
  json["block_size"] = block_size;
  json["disk_number"] = disk_number;
  json["bus_protocol"] = bus_protocol;
  json["identifier"] = identifier;
  json["uuid"] = uuid;
  json["apfs_volumes"] = listToJson(apfs_volumes);
  json["apfs_volume_groups"] = listToJson(apfs_volume_groups);
  json["physical_stores"] = listToJson(physical_stores);
  json["total_size"] = u64(total_size);
  json["used_size"] = u64(used_size);
  return json;
}

void APFSContainer::fromJson(const Json::Value& value) {
  block_size = value["block_size"].asInt();
  disk_number = value["disk_number"].asInt();
  bus_protocol = value["bus_protocol"].asString();
  identifier = value["identifier"].asString();
  uuid = value["uuid"].asString();
  appendFromJson(value["apfs_volumes"], apfs_volumes);
  appendFromJson(value["apfs_volume_groups"], apfs_volume_groups);
  appendFromJson(value["physical_stores"], physical_stores);
  total_size = value["total_size"].asUInt64();
  used_size = value["used_size"].asUInt64();
}

Json::Value DiskInterval::toJson() const {
  Json::Value json(Json::objectValue);
  json["is_primary_partition"] = is_primary_partition;
  json["block_size"] = block_size;
  json["alias_name"] = alias_name;
  json["content"] = content;
  json["file_system"] = file_system;
  json["identifier"] = identifier;
  json["mount_path"] = mount_path;
  json["volume_uuid"] = volume_uuid;
  json["disk_end"] = u64(disk_end);
  json["disk_start"] = u64(disk_start);
  json["size"] = u64(size);
  return json;
}

void DiskInterval::fromJson(const Json::Value& value) {
  is_primary_partition = value["is_primary_partition"].asBool();
  block_size = value["block_size"].asInt();
  alias_name = value["alias_name"].asString();
  content = value["content"].asString();
  file_system = value["file_system"].asString();
  identifier = value["identifier"].asString();
  mount_path = value["mount_path"].asString();
  volume_uuid = value["volume_uuid"].asString();
  disk_end = value["disk_end"].asUInt64();
  disk_start = value["disk_start"].asUInt64();
  size = value["size"].asUInt64();
}

Json::Value DiskImage::toJson() const {
  Json::Value json(Json::objectValue);
  json["is_mbr"] = is_mbr;
  json["block_size"] = block_size;
  json["disk_number"] = disk_number;
  json["bus_protocol"] = bus_protocol;
  json["content"] = content;
  json["disk_intervals"] = listToJson(disk_intervals);
  json["size"] = u64(size);
  return json;
}

void DiskImage::fromJson(const Json::Value& value) {
  is_mbr = value["is_mbr"].asBool();
  block_size = value["block_size"].asInt();
  disk_number = value["disk_number"].asInt();
  bus_protocol = value["bus_protocol"].asString();
  content = value["content"].asString();
  appendFromJson(value["disk_intervals"], disk_intervals);
  size = value["size"].asUInt64();
}

void DiskLayout::clear() {
  apfs_containers.clear();
  disk_images.clear();
}

bool DiskLayout::isContainerNormalAPFS(const APFSContainer& container) const {
  for (const PhysicalStore& store : container.physical_stores) {
    std::string content;
    bool found = false;
    for (const DiskImage& image : disk_images) {
      for (const DiskInterval& interval : image.disk_intervals) {
        if (interval.identifier == store.identifier) {
          content = interval.content;
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (content == "Apple_APFS_ISC" || content == "Apple_APFS_Recovery") return false;
  }
  return true;
}

Json::Value DiskLayout::toJson() const {
  // Readers of stored layouts expect null, not {}, for a layout without containers and disks.
  Json::Value json;
  for (const APFSContainer& container : apfs_containers) json["apfs_containers"].append(container.toJson());
  for (const DiskImage& image : disk_images) json["disk_images"].append(image.toJson());
  return json;
}

void DiskLayout::fromJson(const Json::Value& value) {
  clear();
  appendFromJson(value["apfs_containers"], apfs_containers);
  appendFromJson(value["disk_images"], disk_images);
}

void RecoveryUILayout::clear() {
  layout.clear();
  arch = 0;
  macos_version.clear();
  defined_internal = false;
  apfs_only = false;
}

void RecoveryUILayout::fromDiskLayout(const DiskLayout& source) {
  clear();
  layout.apfs_containers = source.apfs_containers;
  layout.disk_images = source.disk_images;
}

Json::Value RecoveryUILayout::toJson() const {
  Json::Value json = layout.toJson();
  json["arch"] = arch;
  json["macos_version"] = macos_version;
  json["defined_internal"] = defined_internal;
  json["apfs_only"] = apfs_only;
  return json;
}

void RecoveryUILayout::fromJson(const Json::Value& value) {
  clear();
  layout.fromJson(value);
  if (value.isMember("arch")) arch = value["arch"].asInt();
  if (value.isMember("macos_version")) macos_version = value["macos_version"].asString();
  if (value.isMember("defined_internal")) defined_internal = value["defined_internal"].asBool();
  if (value.isMember("apfs_only")) apfs_only = value["apfs_only"].asBool();
}
