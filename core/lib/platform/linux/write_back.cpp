#include <tolvkit/platform/write_back.h>

#include <fcntl.h>
#include <unistd.h>

#include <tolvkit/path/path.h>

namespace tolvkit::platform {

bool startWriteBack(const Path& file) {
  // Write-back is per file, not per descriptor: a read-only one may start it.
  const int fd = ::open(file.posix_str().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool started = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
  ::close(fd);
  return started;
}

}  // namespace tolvkit::platform
