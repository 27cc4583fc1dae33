// A volume's mount point for snapshot work: the volume's own when it is mounted, else one this object mounts and
// unmounts again when it ends. Only what it mounted is unmounted; a volume mounted by someone else stays.
//
// Failures are logged: a volume that cannot be mounted leaves mounted() false (the runner's pending activity log
// stays in CmdRunner::getLogInfo()); an unmount that fails at the end is only logged. One thread; nothing throws.
#pragma once

#include <string>

#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/disk_layout.h>

namespace Snapshot {

class SnapshotMount {
 public:
  // `runner` outlives this object.
  SnapshotMount(CmdRunner& runner, const APFSVolume& volume);
  ~SnapshotMount();
  SnapshotMount(SnapshotMount&& other) noexcept;
  SnapshotMount& operator=(SnapshotMount&&) = delete;
  SnapshotMount(const SnapshotMount&) = delete;
  SnapshotMount& operator=(const SnapshotMount&) = delete;

  bool mounted() const { return mounted_; }
  // The mount point; empty unless mounted().
  const std::string& path() const { return path_; }

 private:
  CmdRunner* runner_;
  std::string path_;
  bool mounted_ = false;
  bool mountedHere_ = false;
};

}  // namespace Snapshot
