/*
 * Owns one file descriptor and turns failed calls on it into exceptions, except in the destructor,
 * where a failed close is only logged. Transfers at the descriptor position go through
 * retryAtPosition; pread and fsync need no rewinding and use IORetryDecorator directly, while
 * pwrite is not retried here. The secure reads build on the plain ones and turn a short count into
 * DataCorrupt. A move leaves -1 behind, which the destructor takes as nothing to close.
 */
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/io_retry.h>

namespace tolvkit {

namespace {

namespace ex = tolvkit::exception;

// Runs one transfer at the descriptor position under IORetryDecorator. `attempt`
// reports the bytes it moved before failing. Every retry first moves the
// descriptor back to where the first attempt began, so the transfer is neither
// shifted nor duplicated; where that is impossible, a retry after partial
// progress would do exactly that, so the IOError is handed to the caller instead.
void retryAtPosition(int fd, const Path& path, bool writing, const std::function<void(size_t& progress)>& attempt) {
  // Doubles as a test for seekability: on a pipe or socket lseek fails and start is negative.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  bool rewindable = start >= 0;
  // With O_APPEND a write goes to the end of the file whatever the position, so seeking back could
  // not stop a repeat from appending the same bytes twice. Reads are not affected by the flag.
  if (rewindable && writing) {
    const int flags = ::fcntl(fd, F_GETFL);
    rewindable = flags >= 0 && (flags & O_APPEND) == 0;
  }
  std::exception_ptr final;
  bool first = true;
  IORetryDecorator(
      [&] {
        if (!first && rewindable && ::lseek(fd, start, SEEK_SET) < 0) {
          TOLV_THROW_ERRNO(errno, "failed to lseek[%s], offset[%ld], whence[%d]", path.posix_str().c_str(),
                           static_cast<long>(start), SEEK_SET);
        }
        first = false;
        size_t progress = 0;
        try {
          attempt(progress);
        } catch (const ex::IOError&) {
          // Rethrowing lets the decorator retry. On a descriptor that cannot be rewound, an
          // attempt that moved 5 bytes is not rethrown here, while one that moved 0 is.
          if (rewindable || progress == 0) throw;
          // Keeping the error and returning normally makes the decorator see a finished attempt;
          // the rethrow after it then delivers the error.
          final = std::current_exception();
        }
      },
      path);
  if (final) std::rethrow_exception(final);
}

}  // namespace

ScopedFd::ScopedFd(const Path& path, int flags, mode_t mode) : path_(path) {
  const std::string text = path_.posix_str();
  // Checked before open, which would otherwise report an empty path as a missing file.
  if (text.empty()) TOLV_THROW(ex::InvalidArgument, "Error: empty db path");
  fd_ = ::open(text.c_str(), flags, mode);
  if (fd_ < 0) TOLV_THROW_ERRNO(errno, "failed to open[%s][%d]", text.c_str(), flags);
}

// Takes over a descriptor that is already open. The path is not opened or compared with it here; a
// negative fd is refused before any object exists.
ScopedFd ScopedFd::adopt(int fd, const Path& path) {
  if (fd < 0) TOLV_THROW(ex::InvalidArgument, "no descriptor to take over for [%s]", path.posix_str().c_str());
  return ScopedFd(fd, path);
}

ScopedFd::ScopedFd(ScopedFd&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

ScopedFd::~ScopedFd() {
  if (fd_ == -1) return;
  if (::close(fd_) != 0) {
    // Saved first, because building the log message could overwrite errno.
    const int err = errno;
    TOLV_LOG_ERROR("failed to close file[%s][%s]", path_.posix_str().c_str(), std::strerror(err));
  }
  fd_ = -1;
}

size_t ScopedFd::read(void* buf, size_t count) {
  size_t result = 0;
  // Each attempt starts from the beginning, so result is assigned, not added up: after a retry it
  // holds the count of the successful attempt alone.
  retryAtPosition(fd_, getPath(), false, [&](size_t& progress) { result = os::readAdv(fd_, buf, count, &progress); });
  return result;
}

size_t ScopedFd::pread(void* buf, size_t count, uint64_t offset) {
  size_t result = 0;
  // pread leaves the descriptor position alone, so repeating it with the same offset is enough.
  IORetryDecorator([&] { result = os::preadAdv(fd_, buf, count, offset); }, getPath());
  return result;
}

size_t ScopedFd::secureRead(void* buf, size_t count) {
  const size_t got = read(buf, count);
  // End of file before count bytes is an error: with 60 bytes left and a count of 100 this throws,
  // although the 60 bytes are already in buf and the position has moved past them.
  if (got != count) {
    TOLV_THROW(ex::DataCorrupt, "cbRead[%lu] not equal to cbBuf[%lu]", static_cast<unsigned long>(got),
               static_cast<unsigned long>(count));
  }
  return got;
}

size_t ScopedFd::securePread(void* buf, size_t count, uint64_t offset) {
  const size_t got = pread(buf, count, offset);
  if (got != count) {
    TOLV_THROW(ex::DataCorrupt, "cbRead[%lu] not equal to cbBuf[%lu] offset[%llu]", static_cast<unsigned long>(got),
               static_cast<unsigned long>(count), static_cast<unsigned long long>(offset));
  }
  return got;
}

int64_t ScopedFd::lseek(int64_t offset, int whence) {
  const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (position < 0) {
    TOLV_THROW_ERRNO(errno, "failed to lseek[%s], offset[%ld], whence[%d]", getPath().posix_str().c_str(),
                     static_cast<long>(offset), whence);
  }
  return position;
}

const Path& ScopedFd::getPath() const { return path_; }

int64_t ScopedFd::getSize() const {
  struct stat st {};
  // Asks the descriptor, not the path, so the size is that of the open file even if the name now
  // leads elsewhere.
  if (::fstat(fd_, &st) != 0) TOLV_THROW_ERRNO(errno, "failed to fstat[%s]", getPath().posix_str().c_str());
  return st.st_size;
}

void ScopedFd::write(const void* buf, size_t count) {
  retryAtPosition(fd_, getPath(), true, [&](size_t& progress) { os::writeAdv(fd_, buf, count, &progress); });
}

void ScopedFd::pwrite(const void* buf, size_t count, uint64_t offset) {
  try {
    os::pwriteAdv(fd_, buf, count, offset);
  } catch (...) {
    TOLV_LOG_ERROR("failed to pwrite [%s]", getPath().posix_str().c_str());
    // Rethrows the same exception, so callers can still tell error types apart.
    throw;
  }
}

void ScopedFd::writev(const struct iovec* iov, int iovcnt) {
  retryAtPosition(fd_, getPath(), true, [&](size_t& progress) { os::writevAdv(fd_, iov, iovcnt, &progress); });
}

void ScopedFd::fsync() {
  IORetryDecorator(
      [&] {
        if (::fsync(fd_) != 0) TOLV_THROW_ERRNO(errno, "failed to fsync[%s]", getPath().posix_str().c_str());
      },
      getPath());
}

}  // namespace tolvkit
