// Reading the service's base objects of a run: a JSON object keyed by image key whose members name,
// in "target_version_id", the version each image's backup builds on. The text comes from the
// service, so anything of another shape (not an object, a member or value of another kind) names
// no base. Pure functions; nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace BaseObjects {

// Whether some member's "target_version_id" is `versionId`.
bool namesVersion(const Json::Value& baseObjects, int64_t versionId);
// Whether the member of `imageKey` has "target_version_id" `versionId`.
bool namesImageVersion(const Json::Value& baseObjects, const std::string& imageKey, int64_t versionId);

}  // namespace BaseObjects
