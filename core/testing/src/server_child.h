// Stopping the server a test started as a child process.
#pragma once

#include <signal.h>

#include <memory>

#include <tolvkit/process/sub_process.h>

namespace tolvkit::testing {

// SIGTERM to the child, then waits until it has gone and drops it; nothing when there is none.
// The server is given its own time to stop what it started.
inline void stopServerChild(std::unique_ptr<tolvkit::process::SubProcess>& child) {
  if (!child) return;
  // A reaped child's pid reads -1, and kill(-1) signals every process there is.
  const int pid = child->getChildPid();
  if (pid > 0) ::kill(pid, SIGTERM);
  child->wait();
  child.reset();
}

}  // namespace tolvkit::testing
