// The mount table as the kernel shows it to a process (/proc/<pid>/mountinfo): the one reader of it for the C++
// testing layers. Plain functions, any thread; a table that cannot be read is empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvkit::testing {

struct MountEntry {
  int id = 0;
  int parent = 0;
  unsigned major = 0;  // the file system's device (st_dev of its files)
  unsigned minor = 0;
  std::string root;    // the folder of the file system mounted here
  std::string point;   // where, escapes undone
  std::string type;    // "btrfs", "fuse.korvi", ...
  std::string source;  // "/dev/loop3", ...
  unsigned long long device() const;
};

// The mounts `pid` sees (0: the caller), in the kernel's order; std::runtime_error when the caller's own table cannot
// be read, nothing for another process's that cannot (it may be gone).
std::vector<MountEntry> mountTable(int pid = 0);

// The mount points at or below `folders` (as the caller sees them), deepest first.
std::vector<std::string> mountsBelow(const std::vector<std::string>& folders);

// A process of another mount namespace than the caller's whose table holds a mount `holds` matches: who keeps that
// mount alive past its unmount here.
struct MountHolder {
  int pid = 0;
  std::string command;
  std::string point;
};
// One holder per such namespace.
std::vector<MountHolder> mountHoldersElsewhere(const std::function<bool(const MountEntry&)>& holds);

// "held by process <pid> (<command>), whose mount namespace keeps <point>" for each holder, "" for none.
std::string describeHolders(const std::vector<MountHolder>& holders);

}  // namespace tolvkit::testing
