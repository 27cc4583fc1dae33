// The UUID of the file system that holds a path: the secret that ties a key cached in
// "repo_info" to the volume of its repository, so it must read the same for the same
// file system across restarts and reboots. The platform's volume identity
// (tolvkit/platform/volume_identity.h) answers; how it finds the UUID is its own.
#pragma once

#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/platform/volume_identity.h>

namespace DedupEngine::reader {

// The text UUID of the volume holding `path`. A failed statfs raises by errno "failed to
// statfs [path]"; a file system with neither a UUID link nor a file system id raises
// Exception "not found UUID by cmds [...]".
inline std::string getRepoDiskUUID(const tolvkit::Path& path) {
  return tolvkit::platform::currentVolumeIdentity().volumeUUID(path);
}

}  // namespace DedupEngine::reader
