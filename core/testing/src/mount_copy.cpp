#include <tolvkit/testing/mount_copy.h>
#include <tolvkit/testing/mount_table.h>

#include <algorithm>
#include <functional>

namespace tolvkit::testing {

std::vector<std::string> inMountCopyHolding(const std::string& held, const std::vector<std::string>& command) {
  // The copy starts as the caller's table: its mounts on loop devices and FUSE hosts, deepest first, are let go of
  // there. The count comes first, then the mount points, then the command.
  std::vector<std::string> points;
  for (const MountEntry& mount : mountTable()) {
    const bool below = mount.point == held || mount.point.rfind(held + "/", 0) == 0;
    if (!below && (mount.source.rfind("/dev/loop", 0) == 0 || mount.type.rfind("fuse", 0) == 0)) {
      points.push_back(mount.point);
    }
  }
  std::sort(points.begin(), points.end(), std::greater<>());
  const std::string script =
      "count=$1; shift; while [ \"$count\" -gt 0 ]; do /usr/bin/umount -l -- \"$1\" 2> /dev/null; shift; "
      "count=$((count - 1)); done; exec \"$@\"";
  std::vector<std::string> argv = {
      "/usr/bin/unshare",           "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
      std::to_string(points.size())};
  argv.insert(argv.end(), points.begin(), points.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace tolvkit::testing
