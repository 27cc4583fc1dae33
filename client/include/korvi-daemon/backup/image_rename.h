// Renaming one image inside a version's snapshot record, when the image's next file gets a new
// object name. Stateless; the record is a plain value that the caller guards.
#pragma once

#include <string>

class SnapshotInfo;

namespace snapshotinfo {

// Renames the image `oldName` to `newName` (full object names) in three places, each required:
// the base image keyed by the old short name is re-keyed (content unchanged; an entry already
// holding the new key is replaced), the first device record's image of the old full name is renamed,
// and the first backed-up (type 1) volume group or volume of the layout with the old short name
// gets the new one, a group passing it on to all its members. The first place without a match
// logs one ERROR line and gives false, keeping the renames made before it; the caller decides
// whether to keep the record. Throws nothing.
bool updateDeviceSpec(const std::string& oldName, const std::string& newName, SnapshotInfo& snapshot);

}  // namespace snapshotinfo
