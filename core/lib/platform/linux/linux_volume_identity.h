// The volume UUID on Linux: the device of the path (or, for file systems on anonymous
// devices such as btrfs, the source device of its mount in mountinfo) is looked up among
// the udev links "/dev/disk/by-uuid/<uuid>" by the major:minor number in
// "/sys/class/block/<name>/dev"; the link's name is the result. Without such a link the
// file system id of statfs (f_fsid) stands in, as "fsid-<hex>-<hex>"; on a btrfs mount the
// kernel gave a temporary fsid, the id its own fsid gives, as every other mount of it reports.
#pragma once

#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/platform/volume_identity.h>

namespace tolvkit::platform {

// Where the lookup reads the system's tables; tests point it at trees of their own.
struct DiskUUIDSources {
  Path mountInfo{"/proc/self/mountinfo"};
  Path byUuidDir{"/dev/disk/by-uuid"};
  Path sysClassBlock{"/sys/class/block"};
  Path sysFsBtrfs{"/sys/fs/btrfs"};
};

class LinuxVolumeIdentity final : public VolumeIdentity {
 public:
  LinuxVolumeIdentity() = default;
  explicit LinuxVolumeIdentity(DiskUUIDSources sources) : sources_(std::move(sources)) {}

  std::string volumeUUID(const Path& path) override;

 private:
  DiskUUIDSources sources_;
};

}  // namespace tolvkit::platform
