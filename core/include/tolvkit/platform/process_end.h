// Waiting for, and ending, a process that need not be the caller's child. A child is reaped by its
// parent only; an ended process still waiting for that (a zombie) has ended all the same.
#pragma once

namespace tolvkit::platform {

// True once the process has ended (reaped or not) or when there is no such process; false
// when `timeoutMs` ran out first. Reaps nothing, never raises, keeps errno; any thread.
bool waitProcessEnd(int pid, unsigned timeoutMs);

// Sends `signal` to process `pid` only while it is the one that started at `startTicks`
// (processStartTicks), through a descriptor that holds that very process: a pid that another
// process took meanwhile is never signalled. True when sent; false when the process is gone or
// another, the signal is refused, or the system has no such descriptors (nothing is sent then).
// Never raises, keeps errno; any thread.
bool signalProcessStartedAt(int pid, unsigned long long startTicks, int signal);

}  // namespace tolvkit::platform
