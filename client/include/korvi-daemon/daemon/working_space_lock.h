// One daemon serves a working space: its databases, caches and `running` file have one writer. The daemon holds an
// exclusive flock on the file "daemon.lock" in its working space for its life, with its pid written there; a second
// daemon started on the same working space does not get the lock and learns whose it is. The kernel lets the lock go
// with its holder, however it ends (kill -9 too), so a stale file never blocks a start.
//
// One object per daemon, made by the main thread before anything touches the working space; not thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <tolvkit/scoped_resource/scoped_flock.h>

namespace KorviDaemon {

class WorkingSpaceLock {
 public:
  // Takes the lock of `workingSpace` (an existing folder) without waiting. Returns nullptr and says why in `problem`
  // when another process holds it ("another daemon (pid N) serves the working space '...'", N the holder of the lock
  // as the system reports it, never a pid read from the file; "another daemon takes the working space '...'" when none
  // can be named, as for one met giving the lock file a new file) or when the lock file cannot be opened or locked
  // (a link or another user's node planted at its name is never followed: it is replaced by a file of the daemon's
  // own). A lock file open to others (an older release made it 0644) is given a new one first, whatever lock another
  // user holds on the old one.
  // The lock file is judged, locked and written through one descriptor, its name never opened twice: a link
  // someone puts at the name meanwhile is removed, never followed, and the name judged again.
  static std::unique_ptr<WorkingSpaceLock> take(const std::string& workingSpace, std::string& problem);
  // Lets the lock go; the file stays, for the next daemon to lock.
  ~WorkingSpaceLock();
  WorkingSpaceLock(const WorkingSpaceLock&) = delete;
  WorkingSpaceLock& operator=(const WorkingSpaceLock&) = delete;

  // Tests only: `hook` runs in take each time the lock file at the name was judged, before it is locked (an
  // empty one: nothing runs). Returns the hook it replaces. Not thread-safe.
  static std::function<void()> setJudgedHookForTesting(std::function<void()> hook);

  // The lock file's name in a working space.
  static constexpr const char* kFileName = "daemon.lock";

 private:
  explicit WorkingSpaceLock(std::unique_ptr<tolvkit::ScopedFlock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<tolvkit::ScopedFlock> lock_;
};

}  // namespace KorviDaemon
