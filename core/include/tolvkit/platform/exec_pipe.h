// A pipe whose two ends close when the process execs, so that a child started meanwhile by
// another thread never inherits them. A plain function, not a seam: one system call, with
// nothing for a test to swap.
#pragma once

namespace tolvkit::platform {

// Fills `fds` with the read end and the write end: 0, or -1 with errno set.
int createExecClosedPipe(int fds[2]);

}  // namespace tolvkit::platform
