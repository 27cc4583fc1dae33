// Who holds the advisory whole-file lock (flock) of a file. A program that gives up waiting for a
// lock names the holder in its error, so that whoever reads it knows which process to look at.
// Plain function, any thread.
#pragma once

#include <optional>
#include <string>

namespace tolvkit::platform {

struct LockHolder {
  int pid = -1;
  std::string command;  // the kernel's short name of the process; "" when it ended meanwhile
};

// A process holding a flock of the file open as `fd` (with shared locks, one of them); absent when
// none is held or the system cannot tell. The pid is the one that took the lock: a descriptor
// passed on keeps naming the process that locked it. Never raises.
std::optional<LockHolder> flockHolder(int fd);

}  // namespace tolvkit::platform
