// Chooses, for every image of a new backup version, the earlier image object it is built on, from
// the service's base objects: a JSON object keyed by image key whose members carry "object_id",
// "target_version_id" and "object_uuid". An image is a stand-alone volume or a volume group of type
// Backup. A mapper holds its own copy of the base objects; one thread at a time. Nothing throws.
#pragma once

#include <memory>

#include <json/value.h>

class SnapshotInfo;

class BaseImageMapper {
 public:
  BaseImageMapper() = default;
  virtual ~BaseImageMapper() = default;

  void setBaseObjects(const Json::Value& baseObjects);

  // Stores one base image per image of the record's layout under the image name (replacing an
  // entry of that name): the base object's values when the base objects name the image key, else
  // the defaults (no base). Absent members of a base object read as 0 or "". Always true.
  bool map(SnapshotInfo& info) const;

 private:
  Json::Value baseObjects_;
};

// A new mapper over a copy of `baseObjects`.
std::unique_ptr<BaseImageMapper> createBaseImageMapper(const Json::Value& baseObjects);
