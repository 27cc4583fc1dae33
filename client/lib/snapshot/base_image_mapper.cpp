#include <korvi-daemon/snapshot/base_image_mapper.h>

#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/system_db/snapshot_info.h>

namespace {

// The service's numbers; anything else (absent, text, negative where unsigned) reads as 0.
uint64_t unsignedMember(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isUInt64() ? value.asUInt64() : 0;
}

int64_t signedMember(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isInt64() ? value.asInt64() : 0;
}

}  // namespace

void BaseImageMapper::setBaseObjects(const Json::Value& baseObjects) { baseObjects_ = baseObjects; }

bool BaseImageMapper::map(SnapshotInfo& info) const {
  auto mapImage = [&](const std::string& containerUuid, const std::string& uuid) {
    const std::string key = ImageHelper::makeImageKey(containerUuid, uuid);
    BaseImage base;
    if (baseObjects_.isObject() && baseObjects_.isMember(key) && baseObjects_[key].isObject()) {
      const Json::Value& object = baseObjects_[key];
      base.object_id = unsignedMember(object, "object_id");
      base.base_version_id = signedMember(object, "target_version_id");
      base.image_path = object["object_uuid"].isString() ? object["object_uuid"].asString() : std::string();
    }
    info.base_images[ImageHelper::makeImageName(containerUuid, uuid)] = base;
  };
  for (const APFSContainer& container : info.device_spec.disk_layout.apfs_containers) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (group.type == APFSVolumeTYPE::Backup) mapImage(container.uuid, group.uuid);
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      if (volume.type == APFSVolumeTYPE::Backup) mapImage(container.uuid, volume.uuid);
    }
  }
  return true;
}

std::unique_ptr<BaseImageMapper> createBaseImageMapper(const Json::Value& baseObjects) {
  auto mapper = std::make_unique<BaseImageMapper>();
  mapper->setBaseObjects(baseObjects);
  return mapper;
}
