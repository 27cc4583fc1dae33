// An owned file descriptor, closed when the object is destroyed.
//
// The virtual operations (read, pread, secureRead, securePread, lseek, getPath,
// getSize) are the interface that files served from elsewhere (remote-backed
// files) override; every message names the file through getPath().
//
// read, pread, write, writev and fsync retry transient EIO failures through
// IORetryDecorator (tolvkit/scoped_resource/io_retry.h). A retried read, write or
// writev starts again at the position the first attempt started from; on a
// descriptor that cannot be moved back there (a pipe, a terminal, O_APPEND for
// writes) an attempt that already moved bytes is not repeated and its IOError
// reaches the caller. Everything else raises at once.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include <tolvkit/path/path.h>

namespace tolvkit {

class ScopedFd {
 public:
  // Opens `path` with the open(2) `flags`; a file it creates gets `mode` less the
  // process umask (pass 0600 for keys and credentials). An empty path raises
  // InvalidArgument; a failed open raises by errno ("failed to open[path][flags]").
  ScopedFd(const Path& path, int flags, mode_t mode = 0777);
  // Takes over the open descriptor `fd` (closed by the object from now on), opened as `path`; for a file
  // opened and judged elsewhere. A negative `fd` raises InvalidArgument.
  static ScopedFd adopt(int fd, const Path& path);
  // Takes over path and descriptor; `other` is left without a descriptor.
  ScopedFd(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  // Closes the descriptor; a failure is logged, never raised.
  virtual ~ScopedFd();

  // Reads at the descriptor position; fewer bytes than `count` only at end of file.
  virtual size_t read(void* buf, size_t count);
  // Reads at `offset` without moving the position; fewer bytes only at end of file.
  virtual size_t pread(void* buf, size_t count, uint64_t offset);
  // As read / pread, but anything short of `count` raises DataCorrupt.
  virtual size_t secureRead(void* buf, size_t count);
  virtual size_t securePread(void* buf, size_t count, uint64_t offset);
  // lseek(2); a failure raises by errno. Returns the new position.
  virtual int64_t lseek(int64_t offset, int whence);
  virtual const Path& getPath() const;
  // The size fstat reports.
  virtual int64_t getSize() const;

  // The raw descriptor, -1 when the object holds none.
  int getFd() const { return fd_; }

  // Writes all of `buf` at the descriptor position.
  void write(const void* buf, size_t count);
  // Writes all of `buf` at `offset`; not retried (a failure is logged and raised).
  void pwrite(const void* buf, size_t count, uint64_t offset);
  // Writes every vector, contiguously, at the descriptor position.
  void writev(const struct iovec* iov, int iovcnt);
  void fsync();

 protected:
  ScopedFd(int fd, const Path& path) : path_(path), fd_(fd) {}
  // Subclasses may put another descriptor in place of the held one.
  Path path_;
  int fd_ = -1;
};

}  // namespace tolvkit
