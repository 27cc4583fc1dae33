// Looking at other processes by pid or by name, through the platform's process table
// (tolvkit/platform/process_table.h).
//
// None of these keeps state or logs; all may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tolvkit::process {

// Always false.
bool IsPrivilegedProcess();
// Whether a process with the pid exists (one the caller may not signal counts);
// errno is left as it was.
bool isAlive(int pid);
// Waits until the process, the caller's child or not, has ended: true once it has (an ended
// process its parent has not reaped yet counts, unlike for isAlive) or when there is no such
// process, false when `timeoutMs` ran out first. Reaps nothing; never raises; errno is kept.
bool waitForEnd(int pid, unsigned timeoutMs);
// Whether the child has ended (it is reaped now) or is no child of the caller.
// Never raises.
bool waitPid(int pid);
// Base name of the process's executable (the full name, not the kernel's
// 15-character short name; a " (deleted)" mark is dropped). pid < 1 raises
// InvalidArgument; a process that does not exist, has ended or has no
// executable raises NotFound; other failures raise by errno (e.g. NoPerm).
std::string getProcCmd(int pid);
// Pid of the first process, in ascending pid order, whose kernel short command
// name equals `name` exactly; NotFound when none does.
int getProcessId(const std::string& name);
// kill(pid, SIGKILL): 0, or -1 with errno; a pid <= 0 (a group, or every process) is refused with EINVAL.
int killProcess(int pid);
// (resident size, virtual size) in bytes; Exception when the process cannot be read.
std::pair<uint64_t, uint64_t> get_proc_info(int pid);
std::pair<uint64_t, uint64_t> getCurrentMemoryUsage(int pid);
// Number of processes whose getProcCmd equals `name`; processes that end during
// the count, or whose executable cannot be read, are not counted.
int getProcessCount(const std::string& name);

}  // namespace tolvkit::process
