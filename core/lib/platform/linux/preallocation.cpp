// Preallocation on Linux: the file system's own fallocate first; posix_fallocate also
// covers file systems without it by writing the blocks.
#include <tolvkit/platform/preallocation.h>

#include <fcntl.h>

#include <cerrno>

namespace tolvkit::platform {

namespace {

class LinuxPreallocation final : public Preallocation {
 public:
  int reserve(int fd, off_t length) override {
    if (::fallocate(fd, 0, 0, length) == 0) return 0;
    return ::posix_fallocate(fd, 0, length);
  }
};

}  // namespace

Preallocation& systemPreallocation() {
  static LinuxPreallocation preallocation;
  return preallocation;
}

}  // namespace tolvkit::platform
