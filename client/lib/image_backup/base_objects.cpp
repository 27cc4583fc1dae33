/*
 * Answers whether a JSON object of base objects, keyed by image, names a given version, in any
 * member or under one image key; input of another shape counts as no match.
 */
#include <korvi-daemon/image_backup/base_objects.h>

namespace BaseObjects {

namespace {

bool targetVersionIs(const Json::Value& member, int64_t versionId) {
  if (!member.isObject()) return false;
  // A missing key reads as null here, which neither integer test accepts.
  const Json::Value& target = member["target_version_id"];
  if (versionId >= 0 && target.isUInt64()) return target.asUInt64() == static_cast<uint64_t>(versionId);
  return target.isInt64() && target.asInt64() == versionId;
}

}  // namespace

bool namesVersion(const Json::Value& baseObjects, int64_t versionId) {
  if (!baseObjects.isObject()) return false;
  for (const Json::Value& member : baseObjects) {
    if (targetVersionIs(member, versionId)) return true;
  }
  return false;
}

bool namesImageVersion(const Json::Value& baseObjects, const std::string& imageKey, int64_t versionId) {
  return baseObjects.isObject() && baseObjects.isMember(imageKey) && targetVersionIs(baseObjects[imageKey], versionId);
}

}  // namespace BaseObjects
