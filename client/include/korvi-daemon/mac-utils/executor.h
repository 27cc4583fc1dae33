// Runs system tools as child processes and collects what they print.
//
// Each run starts the command in a process group of its own (a table command through
// "/bin/sh -c TEXT sh ARGS…", any other as a plain argument vector), killed should the
// starting thread or the whole process end first and marked with kCommandMark, by which a
// later start of the daemon ends what a killed one left running (tolvkit/process/leftovers.h);
// it reads standard output
// and standard error apart without blocking, and ends and reaps the whole group when a
// per-try time-out passes, when another thread raises the abort flag or when reading
// fails. A failed try (non-zero status) is repeated after 500 ms on the time seam.
//
// Thread-safety: every operation may be called from any thread; the abort flag is the
// only shared state, guarded by mutex(), which is never held while a command runs. Several
// runs on one executor may overlap; one abort stops them all. Nothing here throws.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <korvi-daemon/mac-utils/cmd_result.h>

class Command;

class Executor {
 public:
  // What every command carries, and everything it starts, to be found again once its starter is gone.
  static constexpr const char* kCommandMark = "korvibackupdaemon";

  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Clears the abort flag; an owner calls it before reusing the executor after an abort.
  void init();
  bool isAbort();
  // Raising the flag stops every run of this executor within about a second, and every
  // later run at once, until init() or setAbort(false).
  void setAbort(bool abort);
  // Guards the abort flag; an owner may also take it for state of its own.
  std::mutex& mutex() { return mutex_; }

  // Runs `command` up to `tries` times until it exits 0. `timeout` is in whole seconds per
  // try (0 or less: none); a try that times out or is aborted ends the run with -1 and the
  // output read so far. `log` writes the command, failed tries and the output (on the
  // "cmd_runner" logger for property-list and kextstat output); `oneLine` takes line
  // breaks and tabs out of the logged output only, never out of the result.
  CmdResult executeCmd(const Command& command, int tries, int timeout, bool log, bool oneLine);

  // Receives a run's output as it is read: `error` set for standard error.
  using ChunkSink = std::function<void(bool error, const std::string& chunk)>;
  // Runs `command` once, without time-out, handing each chunk of either output to `sink` on
  // the calling thread as it arrives. The exit status (128 + N when signal N ended it); -1
  // when it did not start, was aborted or reading failed. The child's group is ended and
  // reaped on every path before this returns.
  int streamCmd(const Command& command, const ChunkSink& sink);

  // Starts `command` in a new process group, to end with the calling thread. Mode "r": (its standard output, its
  // standard error) for reading; any other mode: (its standard input for writing, null). `pid` receives the child's id,
  // which is also its group's. Both null when it cannot start (nothing is left open). The caller closes the streams and
  // ends the child with getProcessResult(), or terminateProccess() and then getProcessResult().
  std::pair<FILE*, FILE*> popen2(const Command& command, const std::string& mode, int& pid);
  // Ends the whole process group `pid`: SIGTERM, then SIGKILL to whatever is left after
  // five short polls. Does not reap.
  void terminateProccess(int pid);
  // Waits for child `pid`: its exit status, 128 + N when signal N ended it (logged), -1
  // when it cannot be waited for.
  int getProcessResult(int pid);

 private:
  int runOnce(const Command& command, const std::string& script, const std::string& line, int timeout,
              const ChunkSink& sink, bool* ran);

  std::mutex mutex_;
  bool abort_ = false;
};
