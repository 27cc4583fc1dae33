#include "snapshot_mount.h"

#include <utility>

#include "snapshot_log.h"

namespace Snapshot {

SnapshotMount::SnapshotMount(CmdRunner& runner, const APFSVolume& volume) : runner_(&runner), path_(volume.mount_path) {
  mounted_ = !path_.empty() || runner.getMountPathAndMount(volume.identifier, path_, mountedHere_) == 0;
  if (!mounted_) {
    SNAPSHOT_LOG_ERROR("volume '%s' can not mount and get mount path", volume.identifier.c_str());
    path_.clear();
  }
}

SnapshotMount::SnapshotMount(SnapshotMount&& other) noexcept
    : runner_(other.runner_),
      path_(std::move(other.path_)),
      mounted_(other.mounted_),
      mountedHere_(std::exchange(other.mountedHere_, false)) {}

SnapshotMount::~SnapshotMount() {
  if (mountedHere_ && runner_->unmountPath(path_) != 0) {
    SNAPSHOT_LOG_ERROR("cannot unmount volume mounted on %s", path_.c_str());
  }
}

}  // namespace Snapshot
