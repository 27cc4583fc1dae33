#include <tolvkit/testing/killed_at_step.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tolvkit::testing {

namespace {

bool changesFiles(uint64_t nr) {
  switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_ftruncate:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_fchmod:
    case SYS_fchmodat:
    case SYS_fchown:
    case SYS_fchownat:
    case SYS_openat:
    case SYS_mkdirat:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
    case SYS_symlinkat:
    case SYS_unlinkat:
#ifdef SYS_open
    case SYS_open:
    case SYS_creat:
    case SYS_mkdir:
    case SYS_rename:
    case SYS_link:
    case SYS_symlink:
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_chmod:
#endif
      return true;
    default: return false;
  }
}

[[noreturn]] void fail(pid_t child, const std::string& what) {
  const int err = errno;
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  throw std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

bool killedAfterChanges(size_t changes, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) fail(-1, "fork");
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    work();
    // No exit handlers: they belong to the parent (and a leak checker cannot run while traced).
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) fail(child, "the child did not stop");
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    fail(child, "ptrace options");
  }
  size_t seen = 0;
  uint64_t entered = 0;
  int deliver = 0;
  for (;;) {
    if (seen == changes) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return true;
    }
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, deliver) != 0) fail(child, "ptrace");
    deliver = 0;
    if (::waitpid(child, &status, 0) != child) fail(child, "waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
      throw std::runtime_error("the traced work ended with status " + std::to_string(status));
    }
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // the child's own signal, passed on
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof(info), &info) <= 0) fail(child, "syscall info");
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = info.entry.nr;
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && changesFiles(entered)) ++seen;
  }
}

}  // namespace tolvkit::testing
