// Finding and mounting a volume of the computer by its identifier, as the dedup repository
// on the cache volume needs it.
#pragma once

#include <string>

namespace Platform {

class Volumes {
 public:
  virtual ~Volumes();

  // The mount path of the volume `volumeId`, mounting it first when it is not mounted; the
  // empty text when no such volume exists or it cannot be mounted. Safe to call from
  // several threads.
  virtual std::string mountPath(const std::string& volumeId) const = 0;
};

// The volume layer in use; null while none is installed, which callers treat as a volume
// that cannot be mounted. The Linux layer (volumes of the Mac stand-in world) is not
// built yet, so only tests install one today.
const Volumes* currentVolumes();

// Installs `volumes` for the whole process (nullptr removes it) and returns the previously
// installed one. The swap is atomic; the caller keeps `volumes` alive until it is replaced.
const Volumes* setVolumesForTesting(const Volumes* volumes);

}  // namespace Platform
