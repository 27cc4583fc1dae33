#include <korvi-daemon/system_db/snapshot_info.h>

#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/utility/json_utils.h>

namespace {

// The agent's build number that every content text carries; readers ignore it.
constexpr const char* kSnapshotAgentBuild = "0685";

}  // namespace

SnapshotInfo::SnapshotInfo() { clear(); }

void SnapshotInfo::clear() {
  id = 0;
  create_time = 0;
  main_account_id.clear();
  version_id = 0;
  error = SnapshotError::None;
  status.clear();
}

Json::Value SnapshotInfo::toDeviceSpecJson() const {
  Json::Value json(Json::objectValue);
  json["agent_version"] = kSnapshotAgentBuild;
  json["device_spec"] = device_spec.toJson();
  Json::Value images;  // null when there are none
  for (const auto& [name, image] : base_images) images[name] = image.toJson();
  json["base_images"] = images;
  return json;
}

std::string SnapshotInfo::toContentString() const { return JsonUtils::ToString(toDeviceSpecJson()); }

void SnapshotInfo::fromContentString(const std::string& text) {
  Json::Value parsed;
  if (!JsonUtils::FromString(text, parsed) || !parsed.isObject()) parsed = Json::Value();
  const Json::Value& content = parsed;
  enable_app_aware = false;
  // Rows come from the database file, which outlives this code and can be damaged: a member of
  // another kind must not throw out of the table reads, which promise to throw nothing.
  try {
    device_spec.fromJson(content["device_spec"]);
    enable_app_aware = content["enable_app_aware"].asBool();
    const Json::Value& images = content["base_images"];
    if (!images.isObject()) return;
    for (const auto& name : images.getMemberNames()) {
      BaseImage image;
      image.fromJson(images[name]);
      base_images[name] = image;
    }
  } catch (const Json::Exception&) {}
}

std::string SnapshotInfo::getImagePrefix() const {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  if (ConnectionManager::getInstance()->getConnectionInfo(connection, proxy) < 0) return "";
  return connection.main_account_id + "/" + std::to_string(connection.device_id) + "/" + std::to_string(version_id);
}

bool SnapshotInfo::getAPFSContainerByUuid(const std::string& uuid, APFSContainer& out) const {
  for (const auto& container : device_spec.disk_layout.apfs_containers) {
    if (container.uuid == uuid) {
      out = container;
      return true;
    }
  }
  return false;
}

bool SnapshotInfo::getAPFSVolumeByUuid(const std::string& containerUuid, const std::string& volumeUuid,
                                       APFSVolume& out) const {
  out = APFSVolume();
  for (const auto& container : device_spec.disk_layout.apfs_containers) {
    if (container.uuid != containerUuid) continue;
    for (const auto& volume : container.apfs_volumes) {
      if (volume.uuid == volumeUuid) {
        out = volume;
        return true;
      }
    }
    for (const auto& group : container.apfs_volume_groups) {
      for (const auto& volume : group.apfs_volumes) {
        if (volume.uuid == volumeUuid) {
          out = volume;
          return true;
        }
      }
    }
  }
  return false;
}

bool SnapshotInfo::getAPFSVolumeGroupByUuid(const std::string& containerUuid, const std::string& groupUuid,
                                            APFSVolumeGroup& out) const {
  out = APFSVolumeGroup();
  for (const auto& container : device_spec.disk_layout.apfs_containers) {
    if (container.uuid != containerUuid) continue;
    for (const auto& group : container.apfs_volume_groups) {
      if (group.uuid == groupUuid) {
        out = group;
        return true;
      }
    }
  }
  return false;
}
