/*
 * Moves whole buffers through a descriptor, repeating the system call until the count is reached,
 * input ends or a call fails. The four single-buffer functions check their arguments, then hand a
 * lambda for one call to a shared loop that does the counting; the gathering write has its own
 * loop because it must step through an array. Interrupted calls are repeated, other failures raise
 * with their errno. Reads may return less than asked at the end of input, while writes return only
 * once everything is written.
 */
#include <tolvkit/fs/fd_io.h>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>

namespace tolvkit::os {

namespace {

namespace ex = tolvkit::exception;

// A null buffer is refused even for a count of 0. Of bad descriptors only -1 is caught here;
// another one shows up as the errno of the first system call.
void checkBuffer(int fd, const void* buf) {
  if (fd == -1 || buf == nullptr) TOLV_THROW(ex::InvalidArgument, "invalid argument, stBuf[%p]", buf);
}

// The loop shared by the four single-buffer transfers. `pass` performs one system
// call for (offset into the buffer, bytes left) and returns its result.
template <class Pass, class Fail>
size_t transfer(size_t count, bool stopAtZero, size_t* progress, Pass&& pass, Fail&& fail) {
  size_t done = 0;
  // Reset after the argument check, so a refused call leaves the caller's value as it was.
  if (progress) *progress = 0;
  while (done < count) {
    const ssize_t n = pass(done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Both handlers passed in are noreturn, so a negative result never reaches the unsigned cast
      // below.
      fail(errno);
    }
    if (n == 0) {
      if (stopAtZero) break;
      continue;
    }
    done += static_cast<size_t>(n);
    // Kept current after each pass because a failure loses the return value: a 10-byte write that
    // fails after 4 bytes leaves 4 here.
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
      count, true, progress, [&](size_t done, size_t left) { return ::read(fd, bytes + done, left); }, failRead);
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
      count, false, progress, [&](size_t done, size_t left) { return ::write(fd, bytes + done, left); }, failWrite);
}

void pwriteAdv(int fd, const void* buf, size_t count, uint64_t offset) {
  checkBuffer(fd, buf);
  const auto* bytes = static_cast<const char*>(buf);
  transfer(
      count, false, nullptr,
      [&](size_t done, size_t left) { return ::pwrite(fd, bytes + done, left, static_cast<off_t>(offset + done)); },
      failWrite);
}

void writevAdv(int fd, const struct iovec* iov, int iovcnt, size_t* progress) {
  if (fd == -1 || iov == nullptr || iovcnt < 1) {
    TOLV_THROW(ex::InvalidArgument, "invalid arguments, fd[%d], iov[%p], iovcnt[%d]", fd, static_cast<const void*>(iov),
               iovcnt);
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
    // One call takes at most IOV_MAX entries; the rest follow in later rounds.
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
    // head stays 0 until this copy exists, so its indexes match the caller's array.
    if (pending.empty()) pending.assign(iov, iov + count);
    size_t skip = static_cast<size_t>(n);
    while (skip > 0) {
      iovec& v = pending[head];
      // With lengths 4 and 6 and 7 bytes written, the first entry is passed with 3 left to skip,
      // then the second is advanced by 3 and keeps 3.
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

}  // namespace tolvkit::os
