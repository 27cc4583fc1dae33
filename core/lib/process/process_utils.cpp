#include <tolvkit/process/process_utils.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/platform/process_end.h>
#include <tolvkit/platform/process_table.h>

namespace tolvkit::process {

bool IsPrivilegedProcess() { return false; }

bool isAlive(int pid) {
  const int saved = errno;
  const bool alive = ::kill(pid, 0) == 0 || errno != ESRCH;
  errno = saved;
  return alive;
}

bool waitForEnd(int pid, unsigned timeoutMs) { return platform::waitProcessEnd(pid, timeoutMs); }

bool waitPid(int pid) {
  int status = 0;
  int ret = 0;
  do {
    ret = ::waitpid(pid, &status, WNOHANG);
  } while (ret < 0 && errno == EINTR);
  if (ret >= 0) return ret != 0;
  return errno == ECHILD;
}

std::string getProcCmd(int pid) {
  if (pid < 1) TOLV_THROW(tolvkit::exception::InvalidArgument, "bad param: pid[%d]", pid);
  return Path(platform::currentProcessTable().executablePath(pid)).basename().posix_str();
}

int getProcessId(const std::string& name) {
  platform::ProcessTable& table = platform::currentProcessTable();
  for (int pid : table.pids()) {
    if (table.commandName(pid) == name) return pid;
  }
  TOLV_THROW(tolvkit::exception::NotFound, "failed to found process [%s]", name.c_str());
}

int killProcess(int pid) {
  // 0 and negative pids name process groups, -1 every process there is.
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  return ::kill(pid, SIGKILL);
}

std::pair<uint64_t, uint64_t> get_proc_info(int pid) { return platform::currentProcessTable().memoryUsage(pid); }

std::pair<uint64_t, uint64_t> getCurrentMemoryUsage(int pid) { return get_proc_info(pid); }

int getProcessCount(const std::string& name) {
  int count = 0;
  for (int pid : platform::currentProcessTable().pids()) {
    try {
      if (getProcCmd(pid) == name) ++count;
    } catch (const tolvkit::exception::NotFound&) {
      // ended meanwhile, or a kernel thread without an executable
    } catch (const tolvkit::exception::NoPerm&) {
      // another user's process that this caller may not inspect
    }
  }
  return count;
}

}  // namespace tolvkit::process
