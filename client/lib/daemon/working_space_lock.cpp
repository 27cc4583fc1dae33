#include <korvi-daemon/daemon/working_space_lock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tolvkit/fs/own_file.h>

namespace KorviDaemon {

namespace {

// The pid the holder wrote, or 0 when the file holds none yet.
long holderOf(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 ? pid : 0;
}

}  // namespace

std::unique_ptr<WorkingSpaceLock> WorkingSpaceLock::take(const std::string& workingSpace, std::string& problem) {
  const std::string path = workingSpace + "/" + kFileName;
  // Open to no other user: one who could open it could hold a shared lock and keep every daemon from starting.
  const int fd = tolvkit::openOwnFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    problem = "cannot open the working space's lock file '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  int result = 0;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
  if (result != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      problem = "another daemon (pid " + std::to_string(holderOf(fd)) + ") serves the working space '" + workingSpace +
                "'; this one stops";
    } else {
      problem = "cannot lock the working space's lock file '" + path + "': " + std::strerror(err);
    }
    ::close(fd);
    return nullptr;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    problem = "cannot write the daemon's pid into '" + path + "': " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<WorkingSpaceLock>(new WorkingSpaceLock(fd));
}

WorkingSpaceLock::~WorkingSpaceLock() { ::close(fd_); }

}  // namespace KorviDaemon
