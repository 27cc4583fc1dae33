// Which volume a path lies on, as a name that stays the same for the same file system
// across restarts and reboots (the repository's cached key is tied to it).
//
// The library asks currentVolumeIdentity(); tests install a stand-in through
// setVolumeIdentityForTesting. Implementations are stateless and thread-safe.
#pragma once

#include <string>

namespace tolvkit {
class Path;
}  // namespace tolvkit

namespace tolvkit::platform {

class VolumeIdentity {
 public:
  virtual ~VolumeIdentity();

  // The text UUID of the volume holding `path`. A path that cannot be examined raises by
  // errno "failed to statfs [path]"; a volume without any stable id raises Exception
  // "not found UUID by cmds [...]".
  virtual std::string volumeUUID(const Path& path) = 0;
};

// The system's own lookup. Always available.
VolumeIdentity& systemVolumeIdentity();

// The lookup in use: the system's unless a test installed another.
VolumeIdentity& currentVolumeIdentity();

// Installs `identity` for the whole process (nullptr restores the system's) and returns
// the previously installed one (nullptr when it was the system's). The swap is atomic;
// the caller keeps `identity` alive until it is replaced. Meant for tests only.
VolumeIdentity* setVolumeIdentityForTesting(VolumeIdentity* identity);

}  // namespace tolvkit::platform
