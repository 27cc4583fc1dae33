// Waiting for a whole-file lock (flock) for a while, not for ever: a lock that anyone who could open
// the file may take must not stall its waiter while they keep it.
#pragma once

#include <chrono>
#include <memory>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_flock.h>

namespace tolvkit::os {

// Opens the existing file and takes `operation` (LOCK_SH or LOCK_EX) as ScopedFlock does, but
// waits at most `bound`: while another holds a
// conflicting lock it tries again every 100 ms (through the time seam), each time on the file the
// name then leads to, and a lock taken on a file whose name was given to another meanwhile is
// let go and taken again, after the same pause, on the new one (the old file's lock guards
// nothing; a link at the name counts as another file, never as its target). Still held after `bound`: Locked "[path]
// stays locked by process [pid] ([command]) for more than [n] ms", with the holder the platform reports (pid -1 when it
// cannot tell; the name is opened without blocking or following a link to ask). A name still given to other files after
// `bound`: Locked "[path] keeps being replaced for more than [n] ms".
std::unique_ptr<ScopedFlock> lockWithin(const Path& path, int operation, std::chrono::milliseconds bound);

// As lockWithin, on the file open at `file` itself: its name is neither opened nor looked at (whether it still
// leads there is the caller's to ask, once it holds the lock). Still held by another after `bound`: Locked
// "[path] stays locked by process [pid] ([command]) for more than [n] ms", the holder asked through `file`.
// Other flock failures raise by errno. `file` is closed with the lock, or on any failure.
std::unique_ptr<ScopedFlock> lockWithin(ScopedFd file, int operation, std::chrono::milliseconds bound);

}  // namespace tolvkit::os
