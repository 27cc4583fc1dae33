// The process table on Linux, read from "/proc".
#include <tolvkit/platform/process_table.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit::platform {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Picks the process entries of /proc: "1234" passes, while "self", an empty name and null do not.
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
    // A single read: whatever lies past 512 bytes is dropped. That is enough for comm and statm,
    // and for the fields resourceUsage takes from stat.
    const size_t n = fd.read(buffer, sizeof(buffer));
    out->assign(buffer, n);
    return true;
  } catch (const exception::Exception& e) {
    *err = e.getErrorCode();
    return false;
  }
}

// Whole content of a /proc file of any length; false when it cannot be opened or read.
bool readWhole(const std::string& path, std::string* out) {
  try {
    ScopedFd fd(Path(path), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    out->clear();
    // A /proc file gives no useful size beforehand, so it is read in pieces until a read returns
    // 0.
    for (size_t n; (n = fd.read(buffer, sizeof(buffer))) > 0;) out->append(buffer, n);
    return true;
  } catch (const exception::Exception&) {
    return false;
  }
}

// The whole target of a link, however long.
std::string readWholeLink(const std::string& link, int* err) {
  // err is written only on failure, so the caller must set it to 0 first.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      *err = errno;
      return "";
    }
    // readlink cuts silently and adds no NUL, so a result that fills the buffer may be incomplete.
    // A 256-byte target fills the first buffer and is returned on the second pass, with 512.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

class LinuxProcessTable final : public ProcessTable {
 public:
  std::vector<int> pids() override {
    // A pointer, so that only the opening sits in the try block while the directory stays open for
    // the loop.
    std::unique_ptr<ScopedDir> proc;
    try {
      proc = std::make_unique<ScopedDir>(Path("/proc"));
    } catch (const exception::Exception& e) {
      errno = e.getErrorCode();
      TOLV_THROW_ERRNO(e.getErrorCode(), "failed to get length for process list");
    }
    // /proc lists processes in ascending pid order.
    std::vector<int> found;
    while (const char* entry = proc->read()) {
      if (!isNumber(entry)) continue;
      const std::string path = std::string("/proc/") + entry;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // ended meanwhile
        TOLV_THROW_ERRNO(errno, "failed to lstat[%s]", path.c_str());
      }
      if (S_ISDIR(st.st_mode)) found.push_back(std::stoi(entry));
    }
    return found;
  }

  std::string executablePath(int pid) override {
    int err = 0;
    std::string target = readWholeLink(procPath(pid, "exe"), &err);
    if (err != 0) {
      // No /proc entry, an ended (zombie) process or one without an executable.
      if (err == ENOENT || err == ESRCH) {
        TOLV_THROW(exception::NotFound, "Error: sysctl not found pid [%u]", static_cast<unsigned>(pid));
      }
      TOLV_THROW_ERRNO(err, "Error: sysctl with pid [%u]", static_cast<unsigned>(pid));
    }
    // The kernel adds this suffix once the executable's file has been removed: "/opt/app
    // (deleted)" becomes "/opt/app".
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return target;
  }

  std::optional<std::string> commandName(int pid) override {
    std::string comm;
    int err = 0;
    // An unreadable comm, as after the process ended, gives an absent name instead of an
    // exception.
    if (!readSmall(procPath(pid, "comm"), &comm, &err)) return std::nullopt;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }

  // Returns resident bytes first, then total virtual size, the reverse of their order in statm.
  // With 4096-byte pages, "1000 250" gives {1024000, 4096000}.
  std::pair<uint64_t, uint64_t> memoryUsage(int pid) override {
    std::string statm;
    int err = 0;
    // A pid below 1 names no single process and is reported as EINVAL without reading /proc.
    if (pid < 1 || !readSmall(procPath(pid, "statm"), &statm, &err)) {
      TOLV_THROW(exception::Exception, "failed to task_for_pid(): err[%d], pid[%u]", pid < 1 ? EINVAL : err,
                 static_cast<unsigned>(pid));
    }
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    if (std::sscanf(statm.c_str(), "%llu %llu", &sizePages, &residentPages) != 2) {
      TOLV_THROW(exception::Exception, "failed to task_info(): err[%d], pid[%u]", EINVAL, static_cast<unsigned>(pid));
    }
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return {residentPages * page, sizePages * page};
  }

  ResourceUsage resourceUsage(int pid) override {
    std::string stat;
    std::string status;
    int err = 0;
    if (pid < 1 || !readSmall(procPath(pid, "stat"), &stat, &err) || !readWhole(procPath(pid, "status"), &status)) {
      TOLV_THROW(exception::Exception, "cannot read the usage of pid[%d]: err[%d]", pid, pid < 1 ? EINVAL : err);
    }
    // The command name in parentheses may hold spaces and parentheses itself: fields count from the last ')'.
    const size_t close = stat.rfind(')');
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    // After the last ')' come the state and ten numbers to skip, fields 3 to 13; the two kept are
    // 14 and 15, user and system time in clock ticks. At 100 ticks a second, 150 and 50 make 2.0
    // CPU seconds.
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &userTicks,
                    &systemTicks) != 2) {
      TOLV_THROW(exception::Exception, "unreadable stat of pid[%d]", pid);
    }
    ResourceUsage usage;
    usage.cpuSeconds = static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The leading newline ties the match to the start of a line, and the 7 added below is the
    // length of the searched text. A process without this line, such as a kernel thread, keeps the
    // peakResident that ResourceUsage starts with.
    const size_t hwm = status.find("\nVmHWM:");
    unsigned long long kib = 0;
    if (hwm != std::string::npos && std::sscanf(status.c_str() + hwm + 7, "%llu", &kib) == 1) {
      usage.peakResident = kib * 1024;
    }
    return usage;
  }

  Path ownExecutable() override {
    constexpr size_t kBufferSize = 4097;
    std::string buffer(kBufferSize, '\0');
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      TOLV_THROW_ERRNO(errno, "readlink failed. path=[%s]", "/proc/self/exe");
    }
    if (static_cast<size_t>(length) < kBufferSize) {
      buffer.resize(static_cast<size_t>(length));
      return Path(buffer);
    }
    // readlink truncates silently: grow until the whole text fits to report its size.
    size_t size = kBufferSize;
    // A path of up to 4096 bytes has been returned by now. For one of 5000, length is 4097 here,
    // the buffer grows to 8194, the next read gives 5000, and the exception names 5001.
    while (static_cast<size_t>(length) >= size) {
      size *= 2;
      buffer.assign(size, '\0');
      length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (length < 0) {
        TOLV_THROW_ERRNO(errno, "readlink failed. path=[%s]", "/proc/self/exe");
      }
    }
    TOLV_THROW(exception::Exception, "buffer too small; need size [%u]", static_cast<unsigned>(length + 1));
  }

  std::string openDescriptorDir() override { return "/proc/self/fd"; }
};

}  // namespace

// Built on first use and shared by all callers; the table has no data members of its own.
ProcessTable& systemProcessTable() {
  static LinuxProcessTable table;
  return table;
}

// Makes the peakResident that resourceUsage reports for this process count from now on. False
// means clear_refs could not be opened or written, and the old peak stands.
bool restartOwnPeakResident() {
  // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

}  // namespace tolvkit::platform
