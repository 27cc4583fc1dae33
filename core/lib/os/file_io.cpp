/*
 * Copies between descriptors, measures disk use, walks directory trees, wraps the pipe calls and
 * reserves file space. The functions share no state but report failure differently: statDisk and
 * traverseDirectory throw, getBlockSize returns UINT64_MAX, and the pipe wrappers and fallocate
 * return -1 with errno set.
 */
#include <tolvkit/os/file_io.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/platform/preallocation.h>

namespace tolvkit::os {

uint64_t sendfile(int src, uint64_t count, int dst) {
  if (count == 0) return 0;
  char buffer[16384];
  uint64_t total = 0;
  while (total < count) {
    // Taking the minimum in 64 bits keeps a huge count intact. A count of 20000 is read as 16384
    // and then 3616 bytes, never past the request.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), count - total));
    const size_t got = readAdv(src, buffer, want);
    if (got == 0) break;
    writeAdv(dst, buffer, got);
    total += got;
  }
  return total;
}

std::pair<uint64_t, uint64_t> statDisk(const Path& path) {
  const std::string text = path.posix_str();
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("statvfs", text, std::error_code(errno, std::generic_category()));
  }
  // statvfs counts blocks in f_frsize units, and f_bavail leaves out space reserved for privileged
  // users.
  const uint64_t unit = info.f_frsize;
  return {static_cast<uint64_t>(info.f_blocks) * unit, static_cast<uint64_t>(info.f_bavail) * unit};
}

uint64_t getBlockSize(const Path& path) {
  struct stat st {};
  if (::lstat(path.posix_str().c_str(), &st) != 0) return UINT64_MAX;
  // st_blocks is in 512-byte units, whatever the file system's own block size.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

void traverseDirectory(const Path& path, bool followSymlinks,
                       const std::function<void(const std::filesystem::directory_entry&)>& callback) {
  namespace fs = std::filesystem;
  const auto options = followSymlinks ? fs::directory_options::follow_directory_symlink : fs::directory_options::none;
  try {
    for (fs::recursive_directory_iterator it(path.posix_str(), options), end; it != end; ++it) {
      // Being inside the try, a filesystem_error from the callback is converted like one from the
      // walk; other exceptions pass through unchanged.
      callback(*it);
    }
  } catch (const fs::filesystem_error& e) {
    // The error code carries the errno of the failed call; errno itself may have
    // been overwritten by the time the error reaches here.
    const std::error_category& category = e.code().category();
    const bool isErrno = category == std::generic_category() || category == std::system_category();
    const int err = isErrno && e.code().value() != 0 ? e.code().value() : errno;
    TOLV_THROW_ERRNO(err, "failed to traverseDirectory, %s", e.what());
  }
}

namespace pipe {
int create(int fds[2]) { return ::pipe(fds); }
ssize_t read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int close(int fd) { return ::close(fd); }
}  // namespace pipe

int fallocate(int fd, int mode, uint64_t offset, uint64_t length) {
  if (mode != 0 || offset != 0) {
    errno = EINVAL;
    return -1;
  }
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return -1;
  }
  const auto len = static_cast<off_t>(length);
  if (len > 0) {
    const int rc = platform::currentPreallocation().reserve(fd, len);
    if (rc != 0) {
      // reserve returns the error number as its result, so it is moved to errno for the caller.
      errno = rc;
      return -1;
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  // Only growth goes on to ftruncate: asking for 4096 on a 16384-byte file succeeds and changes
  // nothing.
  if (st.st_size >= len) return 0;
  return ::ftruncate(fd, len) == 0 ? 0 : -1;
}

}  // namespace tolvkit::os
