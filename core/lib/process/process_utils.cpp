#include <tolvkit/process/process_utils.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit::process {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

bool isNumber(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

std::string procPath(int pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Whole content of a small /proc file; false when it cannot be read.
bool readSmall(const std::string& path, std::string* out, int* err) {
  try {
    ScopedFd fd(Path(path), O_RDONLY | O_CLOEXEC);
    char buffer[512];
    const size_t n = fd.read(buffer, sizeof(buffer));
    out->assign(buffer, n);
    return true;
  } catch (const tolvkit::exception::Exception& e) {
    *err = e.getErrorCode();
    return false;
  }
}

}  // namespace

bool IsPrivilegedProcess() { return false; }

bool isAlive(int pid) {
  const int saved = errno;
  const bool alive = ::kill(pid, 0) == 0 || errno != ESRCH;
  errno = saved;
  return alive;
}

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
  const std::string link = procPath(pid, "exe");
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      // No /proc entry, an ended (zombie) process or one without an executable.
      if (errno == ENOENT || errno == ESRCH) {
        TOLV_THROW(tolvkit::exception::NotFound, "Error: sysctl not found pid [%u]", static_cast<unsigned>(pid));
      }
      TOLV_THROW_ERRNO(errno, "Error: sysctl with pid [%u]", static_cast<unsigned>(pid));
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string target(buffer.data(), static_cast<size_t>(n));
      if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
      return Path(target).basename().posix_str();
    }
    buffer.resize(buffer.size() * 2);
  }
}

int getProcessId(const std::string& name) {
  std::unique_ptr<ScopedDir> proc;
  try {
    proc = std::make_unique<ScopedDir>(Path("/proc"));
  } catch (const tolvkit::exception::Exception& e) {
    errno = e.getErrorCode();
    TOLV_THROW_ERRNO(e.getErrorCode(), "failed to get length for process list");
  }
  // /proc lists processes in ascending pid order.
  while (const char* entry = proc->read()) {
    if (!isNumber(entry)) continue;
    std::string comm;
    int err = 0;
    if (!readSmall(std::string("/proc/") + entry + "/comm", &comm, &err)) continue;  // ended meanwhile
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return std::stoi(entry);
  }
  TOLV_THROW(tolvkit::exception::NotFound, "failed to found process [%s]", name.c_str());
}

int killProcess(int pid) { return ::kill(pid, SIGKILL); }

std::pair<uint64_t, uint64_t> get_proc_info(int pid) {
  std::string statm;
  int err = 0;
  if (pid < 1 || !readSmall(procPath(pid, "statm"), &statm, &err)) {
    TOLV_THROW(tolvkit::exception::Exception, "failed to task_for_pid(): err[%d], pid[%u]", pid < 1 ? EINVAL : err,
               static_cast<unsigned>(pid));
  }
  unsigned long long sizePages = 0;
  unsigned long long residentPages = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &sizePages, &residentPages) != 2) {
    TOLV_THROW(tolvkit::exception::Exception, "failed to task_info(): err[%d], pid[%u]", EINVAL,
               static_cast<unsigned>(pid));
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return {residentPages * page, sizePages * page};
}

std::pair<uint64_t, uint64_t> getCurrentMemoryUsage(int pid) { return get_proc_info(pid); }

int getProcessCount(const std::string& name) {
  ScopedDir proc(Path("/proc"));
  int count = 0;
  while (const char* entry = proc.read()) {
    if (!isNumber(entry)) continue;
    const std::string path = std::string("/proc/") + entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // ended meanwhile
      TOLV_THROW_ERRNO(errno, "failed to lstat[%s]", path.c_str());
    }
    if (!S_ISDIR(st.st_mode)) continue;
    try {
      if (getProcCmd(std::stoi(entry)) == name) ++count;
    } catch (const tolvkit::exception::NotFound&) {
      // ended meanwhile, or a kernel thread without an executable
    } catch (const tolvkit::exception::NoPerm&) {
      // another user's process that this caller may not inspect
    }
  }
  return count;
}

}  // namespace tolvkit::process
