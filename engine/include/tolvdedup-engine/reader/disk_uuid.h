// The UUID of the file system that holds a path: the secret that ties a key cached in
// "repo_info" to the volume of its repository, so it must read the same for the same
// file system across restarts and reboots.
//
// Linux: the device of the path (or, for file systems on anonymous devices such as
// btrfs, the source device of its mount in mountinfo) is looked up among the
// udev links "/dev/disk/by-uuid/<uuid>" by the major:minor number in
// "/sys/class/block/<name>/dev"; the link's name is the result. Without such a link the
// file system id of statfs (f_fsid) stands in, as "fsid-<hex>-<hex>".
#pragma once

#include <string>

#include <tolvkit/path/path.h>

namespace DedupEngine::reader {

// Where the lookup reads the system's tables; tests point it at trees of their own.
struct DiskUUIDSources {
  tolvkit::Path mountInfo{"/proc/self/mountinfo"};
  tolvkit::Path byUuidDir{"/dev/disk/by-uuid"};
  tolvkit::Path sysClassBlock{"/sys/class/block"};
};

// The text UUID of the volume holding `path`. A failed statfs raises by errno "failed to
// statfs [path]"; a file system with neither a UUID link nor a file system id raises
// Exception "not found UUID by cmds [...]".
std::string getRepoDiskUUID(const tolvkit::Path& path);
std::string getRepoDiskUUID(const tolvkit::Path& path, const DiskUUIDSources& sources);

}  // namespace DedupEngine::reader
