// The system's table of processes: which exist, what runs in them, how much memory they
// hold, and where the calling process finds its own executable and open descriptors.
//
// The library asks currentProcessTable(); tests install a stand-in through
// setProcessTableForTesting. Implementations keep no state and may be called from any
// thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvkit {
class Path;
}  // namespace tolvkit

namespace tolvkit::platform {

class ProcessTable {
 public:
  virtual ~ProcessTable();

  // The pids of the running processes in ascending order. A table that cannot be read
  // raises by errno.
  virtual std::vector<int> pids() = 0;
  // The full path of the process's executable (a " (deleted)" mark dropped). A process
  // that does not exist, has ended or has no executable raises NotFound; other failures
  // raise by errno (e.g. NoPerm).
  virtual std::string executablePath(int pid) = 0;
  // The kernel's short command name of the process; absent when it cannot be read (the
  // process ended meanwhile).
  virtual std::optional<std::string> commandName(int pid) = 0;
  // (resident size, virtual size) in bytes; Exception when the process cannot be read.
  virtual std::pair<uint64_t, uint64_t> memoryUsage(int pid) = 0;
  // What the process has used so far: CPU seconds in user and system mode and its peak
  // resident size in bytes. Exception when the process cannot be read (it ended).
  struct ResourceUsage {
    double cpuSeconds = 0;
    uint64_t peakResident = 0;
  };
  virtual ResourceUsage resourceUsage(int pid) = 0;
  // The executable of the calling process. A failure raises by errno.
  virtual Path ownExecutable() = 0;
  // The folder that lists the calling process's open descriptors by number, "" when the
  // system has none. Read before fork: a child lists it with async-signal-safe calls only.
  virtual std::string openDescriptorDir() = 0;
};

// The system's table. Always available.
ProcessTable& systemProcessTable();

// For a forked child before it execs: closes every descriptor above 2 except the `keepCount`
// ones in ascending `keep`. With a `listingDir` (openDescriptorDir() of the table in use,
// read before fork) only the listed descriptors are closed; with "" every number up to
// `maxFd` between the kept ones is. Async-signal-safe and allocation-free; a descriptor
// that cannot be closed stays open.
void closeDescriptorsForExec(const char* listingDir, const int* keep, size_t keepCount, int maxFd);

// For a forked child before it execs: takes exactly the `groupCount` supplementary groups, then
// `gid` and `uid` as real, effective and saved ids, and checks that no id of the caller is left.
// 0, or -1 with errno set and `*failedStep` 1 (groups or group id) or 2 (user id).
// Async-signal-safe and allocation-free.
int switchUserForExec(unsigned uid, unsigned gid, const unsigned* groups, size_t groupCount, int* failedStep);

// The ids of the groups that `user` belongs to, `gid` first; just `gid` when the user is unknown.
// Not for a forked child.
std::vector<unsigned> userGroupIds(const std::string& user, unsigned gid);

// Starts a new peak of the calling process's resident size, the one resourceUsage reports from
// now on, so that a program measures the peak of each of its steps. False where the system keeps
// no such peak or refuses.
bool restartOwnPeakResident();

// The table in use: the system's unless a test installed another.
ProcessTable& currentProcessTable();

// Installs `table` for the whole process (nullptr restores the system's) and returns the
// previously installed one (nullptr when it was the system's). The swap is atomic; the
// caller keeps `table` alive until it is replaced. Meant for tests only.
ProcessTable* setProcessTableForTesting(ProcessTable* table);

}  // namespace tolvkit::platform
