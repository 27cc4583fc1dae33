// Starting a child that shares the caller's memory until it execs or ends, so that the cost of a
// start does not grow with the caller's memory as fork's page-table copy does. The calling thread
// is suspended meanwhile; the process's other threads run on.
#pragma once

namespace tolvkit::platform {

// Runs `body(arg)` in a new child on a stack of its own and returns the child's pid once the
// child has exec'd or ended (its end is reported as SIGCHLD and reaped with waitpid), or -1 with
// errno set when it could not start. The child starts with every signal blocked and every handled
// signal back at its default, so no handler of the caller runs on the shared memory; `body` makes
// only async-signal-safe calls that change no process-wide state of the caller's library (no
// setuid family, which glibc broadcasts to the caller's threads), and ends by exec or _exit.
// Its return value is the child's exit code. The caller's errno is kept.
int startSharingMemory(int (*body)(void*), void* arg);

}  // namespace tolvkit::platform
