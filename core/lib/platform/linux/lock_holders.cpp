// The kernel lists every held lock in /proc/locks, one a line:
//   "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
// (id, kind, mode, access, pid, major:minor:inode in hex, hex, decimal, range). Waiters follow
// the lock they wait for as "1: -> FLOCK ...": they hold nothing.
#include <tolvkit/platform/lock_holders.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <tolvkit/platform/process_table.h>

namespace tolvkit::platform {

std::optional<LockHolder> flockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, file;
    int pid = -1;
    if (!(fields >> id >> kind) || kind != "FLOCK") continue;
    if (!(fields >> advisory >> mode >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    // A pid outside the reader's namespace shows as -1 or 0.
    if (pid <= 0) return LockHolder{};
    return LockHolder{pid, systemProcessTable().commandName(pid).value_or("")};
  }
  return std::nullopt;
}

}  // namespace tolvkit::platform
