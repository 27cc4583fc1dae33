// Killing a piece of work at a chosen point, to show what a crash there leaves behind: the work runs in
// a forked child traced step by step, and the child is ended by SIGKILL right after a given number of
// the system calls that change files (writes, truncations, syncs, mode changes, creations, renames,
// links and removals) have taken effect.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvkit::testing {

// Runs `work` in a forked child and kills it once `changes` of its file-changing system calls have
// returned (0: before the first). True when the child was killed there; false when `work` finished
// first (it then made fewer changes: every later point is past its end). `work` must not throw; it may
// only touch what the test set up, since the child shares the parent's files. Raises
// std::runtime_error when the child cannot be started or traced. Blocks until the child ends.
bool killedAfterChanges(size_t changes, const std::function<void()>& work);

}  // namespace tolvkit::testing
