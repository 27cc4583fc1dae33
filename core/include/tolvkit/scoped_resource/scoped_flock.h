// Advisory flock(2) locks held for the lifetime of an object. Locks belong to the
// open file description: two descriptors opened separately on one file conflict,
// also inside one process.
#pragma once

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

// Locks a descriptor it does not own; `fd` must outlive the lock.
class ScopedFdFlock {
 public:
  // `operation` is LOCK_SH or LOCK_EX, optionally with LOCK_NB (anything else raises
  // InvalidArgument "bad flock operation"). A held lock with LOCK_NB raises Locked;
  // EINTR is retried only with `retryOnInterrupt`, otherwise raised by errno.
  ScopedFdFlock(ScopedFd& fd, int operation, bool retryOnInterrupt);
  ScopedFdFlock(const ScopedFdFlock&) = delete;
  ScopedFdFlock& operator=(const ScopedFdFlock&) = delete;
  // Unlocks; a failure is logged, never raised.
  virtual ~ScopedFdFlock();

 private:
  ScopedFd& fd_;
};

// Opens an existing file read-write (a missing file raises FileNotExist; the descriptor is
// closed on exec, so no program started meanwhile keeps the lock) and locks it; destruction
// unlocks, then closes.
class ScopedFlock : public ScopedFd {
 public:
  ScopedFlock(const Path& path, int operation, bool retryOnInterrupt);
  // Locks the descriptor `file` holds, never opening its name again: the file the caller opened and judged is
  // the one locked. A failed lock closes `file`'s descriptor with the object.
  ScopedFlock(ScopedFd&& file, int operation, bool retryOnInterrupt);
  ~ScopedFlock() override;

 private:
  ScopedFdFlock lock_;
};

}  // namespace tolvkit
