// A file that appears under its final name only when its writer is done.
//
// Writes go to "<target>.open" (created new, O_CREAT|O_EXCL); getPath() names that
// temporary file. A clean destruction syncs it to disk and renames it onto the
// target, replacing any old file atomically. Destruction while an exception is
// propagating (or a failed sync) leaves the target untouched and removes the
// temporary file. Failures in the destructor are logged, never raised.
#pragma once

#include <sys/types.h>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

class ScopedAtomicFd : public ScopedFd {
 public:
  // `flags` must hold O_TRUNC or O_EXCL (InvalidArgument "rename without O_TRUNC
  // flag"). Against the current target: O_CREAT without O_EXCL accepts anything;
  // O_EXCL refuses an existing target (FileExist); without O_CREAT a missing target
  // raises FileNotExist. A leftover "<target>.open" raises FileExist. `mode` (less
  // the umask) becomes the target's mode. A raising constructor leaves no
  // temporary file behind.
  ScopedAtomicFd(const Path& target, int flags, mode_t mode = 0777);
  ~ScopedAtomicFd() override;

 private:
  void checkTarget(int flags) const;
  void discard() const;

  Path target_;
  int uncaught_;  // exceptions in flight at construction
};

}  // namespace tolvkit
