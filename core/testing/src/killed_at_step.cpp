/*
 * Runs a piece of work in a forked child under ptrace and watches the system calls that can change
 * files. traceChanges drives the child from one stop to the next, asks one callback whether to
 * kill it and hands each finished call to the other. killedAfterChanges uses this to end the work
 * after a given number of calls, as a crash would; fileChangesOf lets it finish and has describe
 * turn each call into a name, paths and a result while the child is still stopped.
 */
#include <tolvkit/testing/killed_at_step.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvkit::testing {

namespace {

// Decides by call number alone, so an openat that only reads and a write to a pipe count as well.
// A number added here needs a case in describe too, or it is reported just as "syscall" and its
// number.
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
    // Some architectures, such as arm64, have only the *at forms of these calls.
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
  // Saved first, because kill and waitpid may change errno before the message is built.
  const int err = errno;
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Runs `work` traced in a forked child. `stop` is asked before the child runs on (first before it starts) and
// kills it with a true; `changed` is told of each file-changing call as it returns, with the call's entry. True
// when the child was killed; false when `work` finished first.
bool traceChanges(const std::function<void()>& work, const std::function<bool()>& stop,
                  const std::function<void(pid_t child, const __ptrace_syscall_info& entry, int64_t result)>& changed) {
  // The work runs in a copy of this process: what it changes in memory is not seen by the parent,
  // only what it does to files. Just this child is traced, since the options below do not ask for
  // threads or processes it starts.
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
  // The child stops itself before the work begins, so the options are in force from the work's
  // first call on.
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) fail(child, "the child did not stop");
  // TRACESYSGOOD marks system call stops so that they differ from a real SIGTRAP; EXITKILL ends
  // the child if the tracing process dies.
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    fail(child, "ptrace options");
  }
  // The stop at a call's return carries the result but neither number nor arguments, so those of
  // the entry stop are kept until then.
  __ptrace_syscall_info entered{};
  // 0 delivers no signal; on the first round this drops the SIGSTOP with which the child stopped
  // itself.
  int deliver = 0;
  for (;;) {
    // The child is stopped whenever this is asked, so after a counted call has returned it runs no
    // further instruction of the work before the kill.
    if (stop()) {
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
    // SIGTRAP is 5, so a system call stop shows as 5 | 128 = 133; every other value is a signal
    // meant for the child.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // the child's own signal, passed on
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof(info), &info) <= 0) fail(child, "syscall info");
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = info;
    // Each call stops the child twice, on entry and on return, and is counted on return, when its
    // effect is complete. Failed calls count too, with the negative errno as result, for example
    // -2 for ENOENT.
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && changesFiles(entered.entry.nr)) {
      changed(child, entered, info.exit.rval);
    }
  }
}

// The name of the child's descriptor `fd` (its working folder for AT_FDCWD), as /proc shows it.
std::string descriptorPath(pid_t child, int64_t fd) {
  // Arguments arrive as 64-bit registers, where AT_FDCWD (-100) may show as 4294967196; the cast
  // to int makes both forms equal.
  const std::string link = "/proc/" + std::to_string(child) +
                           (static_cast<int>(fd) == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(fd));
  char target[PATH_MAX] = {};
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "<fd " + std::to_string(fd) + ">" : std::string(target, static_cast<size_t>(n));
}

// The string at `address` of the child's memory.
std::string childString(pid_t child, uint64_t address) {
  std::string text;
  char buffer[256];
  // Reads 256 bytes at a time up to the terminating null: a name of 300 characters takes two
  // reads, adding 256 and then 44. The PATH_MAX bound ends the loop where no null turns up.
  for (uint64_t at = address; text.size() < PATH_MAX; at += sizeof buffer) {
    iovec local{buffer, sizeof buffer};
    iovec remote{reinterpret_cast<void*>(at), sizeof buffer};
    const ssize_t n = ::process_vm_readv(child, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const size_t length = ::strnlen(buffer, static_cast<size_t>(n));
    text.append(buffer, length);
    if (length < static_cast<size_t>(n)) break;
  }
  return text;
}

// A name `address` points to, relative to the child's folder descriptor `dirFd`.
std::string namedAt(pid_t child, int64_t dirFd, uint64_t address) {
  const std::string name = childString(child, address);
  // An absolute name ignores the descriptor, as the *at calls do. With descriptor 5 open on
  // /tmp/a, the name "b" gives /tmp/a/b.
  return !name.empty() && name[0] == '/' ? name : descriptorPath(child, dirFd) + "/" + name;
}

FileChange describe(pid_t child, const __ptrace_syscall_info& entry, int64_t result) {
  const auto& nr = entry.entry.nr;
  const auto* a = entry.entry.args;
  // The older calls take no folder descriptor, so their relative names are resolved against the
  // child's working folder.
  const auto at = static_cast<int64_t>(AT_FDCWD);
  FileChange change;
  change.result = result;
  std::vector<std::string>& paths = change.paths;
  const auto named = [&](const char* call, std::vector<std::string> these) {
    change.call = call;
    paths = std::move(these);
  };
  const auto fd = [&](uint64_t value) { return descriptorPath(child, static_cast<int64_t>(value)); };
  const auto name = [&](uint64_t dirFd, uint64_t address) {
    return namedAt(child, static_cast<int64_t>(dirFd), address);
  };
  switch (nr) {
    case SYS_write: named("write", {fd(a[0])}); break;
    case SYS_pwrite64: named("pwrite64", {fd(a[0])}); break;
    case SYS_writev: named("writev", {fd(a[0])}); break;
    case SYS_pwritev: named("pwritev", {fd(a[0])}); break;
    case SYS_ftruncate: named("ftruncate", {fd(a[0])}); break;
    case SYS_fsync: named("fsync", {fd(a[0])}); break;
    case SYS_fdatasync: named("fdatasync", {fd(a[0])}); break;
    case SYS_fchmod: named("fchmod", {fd(a[0])}); break;
    case SYS_fchown: named("fchown", {fd(a[0])}); break;
    case SYS_fchmodat: named("fchmodat", {name(a[0], a[1])}); break;
    case SYS_fchownat: named("fchownat", {name(a[0], a[1])}); break;
    case SYS_openat: named("openat", {name(a[0], a[1])}); break;
    case SYS_mkdirat: named("mkdirat", {name(a[0], a[1])}); break;
    case SYS_unlinkat: named("unlinkat", {name(a[0], a[1])}); break;
    case SYS_renameat: named("renameat", {name(a[0], a[1]), name(a[2], a[3])}); break;
    case SYS_renameat2: named("renameat2", {name(a[0], a[1]), name(a[2], a[3])}); break;
    case SYS_linkat: named("linkat", {name(a[0], a[1]), name(a[2], a[3])}); break;
    // The first path is the link's target text, kept as passed: a relative target is resolved from
    // the link's folder, not from a descriptor.
    case SYS_symlinkat: named("symlinkat", {childString(child, a[0]), name(a[1], a[2])}); break;
#ifdef SYS_open
    case SYS_open: named("open", {name(at, a[0])}); break;
    case SYS_creat: named("creat", {name(at, a[0])}); break;
    case SYS_mkdir: named("mkdir", {name(at, a[0])}); break;
    case SYS_rename: named("rename", {name(at, a[0]), name(at, a[1])}); break;
    case SYS_link: named("link", {name(at, a[0]), name(at, a[1])}); break;
    case SYS_symlink: named("symlink", {childString(child, a[0]), name(at, a[1])}); break;
    case SYS_unlink: named("unlink", {name(at, a[0])}); break;
    case SYS_rmdir: named("rmdir", {name(at, a[0])}); break;
    case SYS_chmod: named("chmod", {name(at, a[0])}); break;
#endif
    default: change.call = "syscall " + std::to_string(nr); break;
  }
  return change;
}

}  // namespace

// True when the work was killed, false when it finished with fewer calls than `changes`. For work
// that makes 3 such calls, 0 kills it before it starts, 3 kills it right after the last one and 4
// returns false, so a test can count up until it gets false.
bool killedAfterChanges(size_t changes, const std::function<void()>& work) {
  size_t seen = 0;
  return traceChanges(
      work, [&] { return seen == changes; }, [&](pid_t, const __ptrace_syscall_info&, int64_t) { ++seen; });
}

std::vector<FileChange> fileChangesOf(const std::function<void()>& work) {
  std::vector<FileChange> changes;
  const bool killed = traceChanges(
      work, [] { return false; },
      [&](pid_t child, const __ptrace_syscall_info& entry, int64_t result) {
        changes.push_back(describe(child, entry, result));
      });
  if (killed) throw std::runtime_error("the traced work was killed");
  return changes;
}

}  // namespace tolvkit::testing
