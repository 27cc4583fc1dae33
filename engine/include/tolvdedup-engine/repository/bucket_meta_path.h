// Where a bucket group's metadata lives below a pool directory (the repository's
// "Pool" or a work area's): one bucket information file "<group>.inf" and the
// fingerprint sub-files "<group>_<k>.fgp", sub-file k holding bytes
// [k << 22, (k + 1) << 22) of the group's fingerprint space. <group> is the group's
// layered relative path (GroupID::getRelPath).
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/group_id.h>

namespace DedupEngine {

// One fingerprint sub-file of a group, ordered by group and then by segment.
struct GroupSegID {
  GroupID group;
  uint16_t segment = 0;

  bool operator==(const GroupSegID&) const = default;
  auto operator<=>(const GroupSegID&) const = default;
};

tolvkit::Path getBucketInfoPath(const tolvkit::Path& base, const GroupID& group);
// The same, after creating the missing parent directories below `base`.
tolvkit::Path prepareBucketInfoPath(const tolvkit::Path& base, const GroupID& group);
tolvkit::Path getFingerPrintPath(const tolvkit::Path& base, const GroupSegID& segment);
tolvkit::Path prepareFingerPrintPath(const tolvkit::Path& base, const GroupSegID& segment);

// "bucket info[<stream>][<bucket>]": names an information record in header errors.
std::string info_log_str(uint8_t stream, uint64_t bucketId);

}  // namespace DedupEngine
