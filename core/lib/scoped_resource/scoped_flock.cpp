/*
 * Takes an advisory flock at construction and releases it at destruction. ScopedFdFlock refers to
 * a ScopedFd that must outlive it; ScopedFlock is itself a ScopedFd with such a lock as a member,
 * so it unlocks before the base closes the descriptor.
 */
#include <tolvkit/scoped_resource/scoped_flock.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

ScopedFdFlock::ScopedFdFlock(ScopedFd& fd, int operation, bool retryOnInterrupt) : fd_(fd) {
  // LOCK_NB is only a modifier: LOCK_EX | LOCK_NB passes, while LOCK_UN and LOCK_SH | LOCK_EX are
  // refused.
  const int kind = operation & ~LOCK_NB;
  if (kind != LOCK_SH && kind != LOCK_EX) {
    TOLV_THROW(exception::InvalidArgument, "bad flock operation [%d]", operation);
  }
  while (::flock(fd_.getFd(), operation) != 0) {
    // Without retryOnInterrupt, a signal ends the wait with an exception.
    if (errno == EINTR && retryOnInterrupt) continue;
    TOLV_THROW_ERRNO(errno, "Error:locking file [%s] failed", fd_.getPath().posix_str().c_str());
  }
}

ScopedFdFlock::~ScopedFdFlock() {
  if (::flock(fd_.getFd(), LOCK_UN) != 0) {
    const int err = errno;
    TOLV_LOG_ERROR("unlocking file[%s] failed, errno[%s]", fd_.getPath().posix_str().c_str(), std::strerror(err));
  }
}

ScopedFlock::ScopedFlock(const Path& path, int operation, bool retryOnInterrupt)
    : ScopedFd(path, O_RDWR | O_CLOEXEC), lock_(*this, operation, retryOnInterrupt) {}

// If locking throws, the base already owns the descriptor and its destructor closes it.
ScopedFlock::ScopedFlock(ScopedFd&& file, int operation, bool retryOnInterrupt)
    : ScopedFd(std::move(file)), lock_(*this, operation, retryOnInterrupt) {}

ScopedFlock::~ScopedFlock() = default;

}  // namespace tolvkit
