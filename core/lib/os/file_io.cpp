#include <tolvkit/os/file_io.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/platform/preallocation.h>

namespace tolvkit::os {

namespace {

namespace ex = tolvkit::exception;

void checkBuffer(int fd, const void* buf) {
  if (fd == -1 || buf == nullptr) TOLV_THROW(ex::InvalidArgument, "invalid argument, stBuf[%p]", buf);
}

// The loop shared by the four single-buffer transfers. `pass` performs one system
// call for (offset into the buffer, bytes left) and returns its result.
template <class Pass, class Fail>
size_t transfer(size_t count, bool stopAtZero, size_t* progress, Pass&& pass, Fail&& fail) {
  size_t done = 0;
  if (progress) *progress = 0;
  while (done < count) {
    const ssize_t n = pass(done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) {
      if (stopAtZero) break;
      continue;
    }
    done += static_cast<size_t>(n);
    if (progress) *progress = done;
  }
  return done;
}

[[noreturn]] void failRead(int err) { TOLV_THROW_ERRNO(err, "failed to read"); }
[[noreturn]] void failWrite(int err) { TOLV_THROW_ERRNO(err, "failed to write"); }

}  // namespace

size_t readAdv(int fd, void* buf, size_t count, size_t* progress) {
  checkBuffer(fd, buf);
  auto* bytes = static_cast<char*>(buf);
  return transfer(
      count, true, progress, [&](size_t done, size_t left) { return ::read(fd, bytes + done, left); },
      failRead);
}

size_t preadAdv(int fd, void* buf, size_t count, uint64_t offset) {
  checkBuffer(fd, buf);
  auto* bytes = static_cast<char*>(buf);
  return transfer(
      count, true, nullptr,
      [&](size_t done, size_t left) { return ::pread(fd, bytes + done, left, static_cast<off_t>(offset + done)); },
      failRead);
}

void writeAdv(int fd, const void* buf, size_t count, size_t* progress) {
  checkBuffer(fd, buf);
  const auto* bytes = static_cast<const char*>(buf);
  transfer(
      count, false, progress, [&](size_t done, size_t left) { return ::write(fd, bytes + done, left); },
      failWrite);
}

void pwriteAdv(int fd, const void* buf, size_t count, uint64_t offset) {
  checkBuffer(fd, buf);
  const auto* bytes = static_cast<const char*>(buf);
  transfer(
      count, false, nullptr,
      [&](size_t done, size_t left) {
        return ::pwrite(fd, bytes + done, left, static_cast<off_t>(offset + done));
      },
      failWrite);
}

void writevAdv(int fd, const struct iovec* iov, int iovcnt, size_t* progress) {
  if (fd == -1 || iov == nullptr || iovcnt < 1) {
    TOLV_THROW(ex::InvalidArgument, "invalid arguments, fd[%d], iov[%p], iovcnt[%d]", fd,
               static_cast<const void*>(iov), iovcnt);
  }
  if (progress) *progress = 0;
  size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  if (total == 0) return;

  // The caller's array is const; a private copy is made only after a short write,
  // to step past what already reached the file.
  std::vector<iovec> pending;
  size_t head = 0;
  const size_t count = static_cast<size_t>(iovcnt);
  size_t done = 0;
  while (done < total) {
    const iovec* vecs = pending.empty() ? iov + head : pending.data() + head;
    const int batch = static_cast<int>(std::min<size_t>(count - head, IOV_MAX));
    const ssize_t n = ::writev(fd, vecs, batch);
    if (n < 0) {
      if (errno == EINTR) continue;
      TOLV_THROW_ERRNO(errno, "failed to writev");
    }
    if (n == 0) continue;
    done += static_cast<size_t>(n);
    if (progress) *progress = done;
    if (done >= total) break;
    if (pending.empty()) pending.assign(iov, iov + count);
    size_t skip = static_cast<size_t>(n);
    while (skip > 0) {
      iovec& v = pending[head];
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        ++head;
      } else {
        v.iov_base = static_cast<char*>(v.iov_base) + skip;
        v.iov_len -= skip;
        skip = 0;
      }
    }
  }
}

uint64_t sendfile(int src, uint64_t count, int dst) {
  if (count == 0) return 0;
  char buffer[16384];
  uint64_t total = 0;
  while (total < count) {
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
  const uint64_t unit = info.f_frsize;
  return {static_cast<uint64_t>(info.f_blocks) * unit, static_cast<uint64_t>(info.f_bavail) * unit};
}

uint64_t getBlockSize(const Path& path) {
  struct stat st {};
  if (::lstat(path.posix_str().c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

void traverseDirectory(const Path& path, bool followSymlinks,
                       const std::function<void(const std::filesystem::directory_entry&)>& callback) {
  namespace fs = std::filesystem;
  const auto options = followSymlinks ? fs::directory_options::follow_directory_symlink
                                      : fs::directory_options::none;
  try {
    for (fs::recursive_directory_iterator it(path.posix_str(), options), end; it != end; ++it) {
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
      errno = rc;
      return -1;
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (st.st_size >= len) return 0;
  return ::ftruncate(fd, len) == 0 ? 0 : -1;
}

}  // namespace tolvkit::os
