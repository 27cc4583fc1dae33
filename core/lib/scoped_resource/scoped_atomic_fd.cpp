/*
 * Replaces a file in one step: bytes go to a sibling named after the target plus ".open", and a
 * rename at destruction puts that sibling in the target's place. The constructor opens the sibling
 * first, then checks the caller's flags against the target itself. The destructor syncs and
 * renames, unless an exception is unwinding through the writer or the sync fails; those paths
 * unlink the sibling and leave the target as it was.
 */
#include <tolvkit/scoped_resource/scoped_atomic_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

namespace {

namespace ex = tolvkit::exception;

Path temporaryName(const Path& target) {
  // Without this check the temporary file would be ".open" in the working directory.
  if (target.posix_str().empty()) TOLV_THROW(ex::InvalidArgument, "Error: empty db path");
  return Path(target).concat(".open");
}

}  // namespace

ScopedAtomicFd::ScopedAtomicFd(const Path& target, int flags, mode_t mode)
    : ScopedFd(temporaryName(target), flags | O_CREAT | O_EXCL, mode),
      target_(target),
      uncaught_(std::uncaught_exceptions()) {
  try {
    checkTarget(flags);
  } catch (...) {
    // A constructor that throws gets no call to its own destructor, so the temporary file has to
    // be removed here.
    discard();
    throw;
  }
}

void ScopedAtomicFd::checkTarget(int flags) const {
  const std::string target = target_.posix_str();
  if ((flags & (O_TRUNC | O_EXCL)) == 0) {
    TOLV_THROW(ex::InvalidArgument, "rename without O_TRUNC flag[%s][%d]", target.c_str(), flags);
  }
  // O_CREAT without O_EXCL accepts a present or an absent target, so there is nothing to look up.
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) return;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if ((flags & O_EXCL) != 0) TOLV_THROW(ex::FileExist, "failed to open[%s], file exists", target.c_str());
    return;
  }
  if (errno == ENOENT) {
    if ((flags & O_CREAT) != 0) return;
    TOLV_THROW_ERRNO(ENOENT, "failed to open[%s], file not exists", target.c_str());
  }
  TOLV_THROW_ERRNO(errno, "failed to lstat[%s]", target.c_str());
}

void ScopedAtomicFd::discard() const {
  if (::unlink(path_.posix_str().c_str()) != 0) {
    TOLV_LOG_ERROR("failed to unlink[%s]", path_.posix_str().c_str());
  }
}

ScopedAtomicFd::~ScopedAtomicFd() {
  // An unfinished file must never replace the target: the writer's exception
  // means the content is incomplete.
  if (std::uncaught_exceptions() > uncaught_) {
    discard();
    return;
  }
  // The sync comes before the rename so that the target's name does not end up on data still
  // unwritten.
  try {
    fsync();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to fsync[%s], keeping the old content of [%s]: %s", path_.posix_str().c_str(),
                   target_.posix_str().c_str(), e.what());
    discard();
    return;
  }
  if (::rename(path_.posix_str().c_str(), target_.posix_str().c_str()) != 0) {
    const int err = errno;
    TOLV_LOG_ERROR("failed to rename back[%s], %s", target_.posix_str().c_str(), std::strerror(err));
    // A leftover temporary file would make every later writer of the target fail.
    discard();
  }
}

}  // namespace tolvkit
