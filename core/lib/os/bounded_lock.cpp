#include <tolvkit/os/bounded_lock.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/same_file.h>
#include <tolvkit/platform/lock_holders.h>
#include <tolvkit/time/time.h>

namespace tolvkit::os {

namespace {

constexpr int kRetryPauseMs = 100;

int64_t steadyMillis() {
  const timespec now = getSteadyTimestamp();
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

[[noreturn]] void throwHeldBy(const std::optional<platform::LockHolder>& holder, const Path& path,
                              std::chrono::milliseconds bound) {
  const platform::LockHolder named = holder.value_or(platform::LockHolder{});
  TOLV_THROW(exception::Locked, "[%s] stays locked by process [%d] (%s) for more than [%lld] ms",
             path.posix_str().c_str(), named.pid, named.command.c_str(), static_cast<long long>(bound.count()));
}

[[noreturn]] void throwHeld(const Path& path, std::chrono::milliseconds bound) {
  std::optional<platform::LockHolder> holder;
  try {
    // Only to ask who holds it: a fifo planted at the name must not block, a link is not followed.
    const ScopedFd file(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    holder = platform::flockHolder(file.getFd());
  } catch (const exception::Exception&) {
    // Gone meanwhile: the holder cannot be told.
  }
  throwHeldBy(holder, path, bound);
}

}  // namespace

std::unique_ptr<ScopedFlock> lockWithin(const Path& path, int operation, std::chrono::milliseconds bound) {
  const int64_t deadline = steadyMillis() + bound.count();
  for (;; msleep(kRetryPauseMs)) {
    try {
      auto lock = std::make_unique<ScopedFlock>(path, operation | LOCK_NB, true);
      if (nameLeadsTo(path.posix_str(), lock->getFd())) return lock;
    } catch (const exception::Locked&) {
      if (steadyMillis() >= deadline) throwHeld(path, bound);
      continue;
    }
    // The name was given to another file meanwhile: one who keeps doing so is waited for as a holder is.
    if (steadyMillis() >= deadline) {
      TOLV_THROW(exception::Locked, "[%s] keeps being replaced for more than [%lld] ms", path.posix_str().c_str(),
                 static_cast<long long>(bound.count()));
    }
  }
}

std::unique_ptr<ScopedFlock> lockWithin(ScopedFd file, int operation, std::chrono::milliseconds bound) {
  const int64_t deadline = steadyMillis() + bound.count();
  for (;; msleep(kRetryPauseMs)) {
    if (::flock(file.getFd(), operation | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) TOLV_THROW_ERRNO(errno, "failed to lock [%s]", file.getPath().posix_str().c_str());
    if (steadyMillis() >= deadline) throwHeldBy(platform::flockHolder(file.getFd()), file.getPath(), bound);
  }
  // Held already: taking it again on the same open file cannot wait.
  return std::make_unique<ScopedFlock>(std::move(file), operation | LOCK_NB, true);
}

}  // namespace tolvkit::os
