// Killing a piece of work at a chosen point, to show what a crash there leaves behind: the work runs in
// a forked child traced step by step, and the child is ended by SIGKILL right after a given number of
// the system calls that change files (writes, truncations, syncs, mode changes, creations, renames,
// links and removals) have taken effect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvkit::testing {

// Runs `work` in a forked child and kills it once `changes` of its file-changing system calls have
// returned (0: before the first). True when the child was killed there; false when `work` finished
// first (it then made fewer changes: every later point is past its end). `work` must not throw; it may
// only touch what the test set up, since the child shares the parent's files. Raises
// std::runtime_error when the child cannot be started or traced. Blocks until the child ends.
bool killedAfterChanges(size_t changes, const std::function<void()>& work);

// One of the file-changing system calls above as it returned in the traced child.
struct FileChange {
  std::string call;                // the system call's name: "fsync", "renameat2", "unlinkat", ...
  std::vector<std::string> paths;  // what it named, in argument order: a descriptor as the system names its file,
                                   // a name relative to a folder descriptor (or the working folder) joined to it
  int64_t result = 0;              // what it returned: -errno on failure
};

// Runs `work` in a forked child, traced as killedAfterChanges traces it, to its end, and returns its
// file-changing system calls in the order they returned: for showing the order of changes that a crash of
// the machine, not of the process, would keep only in part (a sync of a folder between two renames). `work`
// must not throw. Raises std::runtime_error when the child cannot be started or traced, or ends other than
// by returning from `work`. Blocks until the child ends.
std::vector<FileChange> fileChangesOf(const std::function<void()>& work);

}  // namespace tolvkit::testing
