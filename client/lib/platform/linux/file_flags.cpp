#include <korvi-daemon/platform/file_flags.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Platform {

int setImmutable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) {
    flags |= FS_IMMUTABLE_FL;
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return rc == 0 ? 0 : -1;
}

}  // namespace Platform
