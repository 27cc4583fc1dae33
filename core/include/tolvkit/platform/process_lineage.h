// What ties a process to the one that started it: a child that ends with the thread that
// started it, and what any process was started with (when, in which session, with which
// environment, as which user, in which PID namespace), read from outside. The readers keep no
// state and may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace tolvkit::platform {

// For a forked child before it execs: `signal` comes when the thread that forked it ends, and
// at once when that thread's process (`parent`, read before fork) has already gone.
// Async-signal-safe; 0, or the errno value of the failed request.
int endWithParentInChild(int signal, int parent);

// When the process started, in clock ticks since boot: with the pid, it names one process
// across pid reuse. Absent when there is no such process.
std::optional<unsigned long long> processStartTicks(int pid);

// The process's state letter as the kernel shows it ('R' running, 'S' sleeping, 'D' waiting in
// the kernel uninterruptibly, as on a disk's answer, 'Z' ended but not reaped); absent when there is
// no such process.
std::optional<char> processState(int pid);

// The id of the process's session; absent when there is no such process.
std::optional<int> processSession(int pid);

// One variable of the environment the process was started with; absent when it has none of
// that name or it cannot be read (ended, another user's, a zombie).
std::optional<std::string> processEnvValue(int pid, const std::string& name);

// The process's real, effective and saved user ids; absent when there is no such process.
struct ProcessUserIds {
  unsigned real = 0;
  unsigned effective = 0;
  unsigned saved = 0;
};
std::optional<ProcessUserIds> processUserIds(int pid);

// True when the process runs in the caller's PID namespace, where its pid, and the pids its
// environment names, mean what they mean to the caller; false when it runs in another or that
// cannot be told (ended, not the caller's to inspect).
bool inOwnPidNamespace(int pid);

}  // namespace tolvkit::platform
