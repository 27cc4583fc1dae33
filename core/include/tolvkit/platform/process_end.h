// Waiting for a process that need not be the caller's child to end. A child is reaped by its
// parent only; an ended process still waiting for that (a zombie) has ended all the same.
#pragma once

namespace tolvkit::platform {

// True once the process has ended (reaped or not) or when there is no such process; false
// when `timeoutMs` ran out first. Reaps nothing, never raises, keeps errno; any thread.
bool waitProcessEnd(int pid, unsigned timeoutMs);

}  // namespace tolvkit::platform
