// One child program: argument vector, environment, kept descriptors and
// standard-stream redirections, started in one of five ways and then waited
// for, killed or let go. An object holds at most one child at a time; a child
// still held at destruction is stopped as killChild() does (and reaped).
//
// argv[0] is the program's path: PATH is not searched. Without keepEnv(true)
// the child's environment holds only the caller's PATH and the setEnv values;
// with it, the caller's environment with the variables the process set for
// itself (tolvkit/config/process_env.h) over it, and the setEnv values over both.
// Descriptors above 2 are closed in the child unless preserved (a preserved
// descriptor stays open across exec even when it is close-on-exec here).
//
// The child starts with no signal blocked; a signal the caller ignores stays
// ignored, as across exec. It is
// spawned (tolvkit/platform/spawn_program.h), so a start costs the same however
// large the caller is; a start with setUser, and the repeat of a spawn that
// failed, fork instead, everything prepared before fork and only async-signal-safe
// calls between fork and exec, so starting children from a threaded process is
// safe. A failed redirection or exec is logged by the caller's process and the
// child ends with exit code 127.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

namespace tolvkit::process {

// A timed wait ran out; the child is still held. Carries no message.
class TimedOutException : public std::exception {};

class SubProcess {
 public:
  // argv = program path followed by `args`.
  SubProcess(const tolvkit::Path& program, std::vector<std::string> args);
  // argv[0] must be the program's path.
  explicit SubProcess(std::vector<std::string> argv);
  SubProcess();
  SubProcess(SubProcess&&) noexcept;
  SubProcess& operator=(SubProcess&&) noexcept;
  SubProcess(const SubProcess&) = delete;
  SubProcess& operator=(const SubProcess&) = delete;
  ~SubProcess();

  void addArg(const std::string& arg);
  void addArg(std::vector<std::string> args);
  void setEnv(const std::string& name, const std::string& value);
  // true: the child inherits the caller's environment (plus the process's settings and setEnv values).
  void keepEnv(bool keep);
  void addFdPreserved(int fd);
  void setStdInput(const tolvkit::Path& path);
  void setStdInput(int fd);
  // Appends, creating the file when missing; mode > 0 replaces 0600.
  void setStdOutput(const tolvkit::Path& path, int mode);
  void setStdOutput(int fd);
  void setStdError(const tolvkit::Path& path, int mode);
  void setStdError(int fd);
  // true: the child leads a new process group (its group id is its pid), so that
  // signalling -pid reaches everything it starts.
  void setOwnProcessGroup(bool own);
  // The child is killed (SIGKILL) when the thread that starts it ends, the caller's whole process
  // included, and it and whatever it starts carry `mark` and the caller's identity (in place of
  // any mark the caller carries or set with setEnv), by which a later process finds what this one
  // left behind (tolvkit/process/leftovers.h). Such a start
  // forks, as one with setUser does. Not for forkDaemon, whose program outlives its caller.
  void setEndsWithCaller(const std::string& mark);
  // The child runs as `uid`/`gid` (real, effective and saved ids) with exactly `groups` as its
  // supplementary groups, taken after its descriptors are closed and checked before exec; the
  // caller must be privileged to do so. A failure is reported as a start failure.
  void setUser(unsigned uid, unsigned gid, std::vector<unsigned> groups);

  // What the child of the last start (forkBackground, forkDaemon, pipe, call...) reported before
  // its program ran; step none when the program ran.
  enum class StartStep { none, redirect, changeGroup, changeUser, exec, other };
  struct StartFailure {
    StartStep step = StartStep::none;
    int err = 0;
  };
  StartFailure lastStartFailure() const;

  // Runs the child and waits; returns the raw wait status.
  int call();
  // call(), raising Exception "called process returns a non-zero return code. <argv0>"
  // unless the child exited with code 0.
  int check_call();
  // Starts the child and returns its pid; the child is held.
  int forkBackground();
  // Double fork: returns once the intermediate child has exited (0), raising
  // std::logic_error "double fork with return != 0" otherwise. The daemon runs
  // in "/" (in a new session when asked); no child is held afterwards.
  int forkDaemon(bool newSession);
  // Starts the child with a pipe to its standard input and/or from its standard
  // output; returns (write end, read end), -1 where not requested. The ends stay
  // owned by this object. A missing program raises FileNotExist before forking.
  std::pair<int, int> pipe(bool toChild, bool fromChild);
  // Starts the child with standard input from /dev/null and standard output and
  // standard error on two separate pipes; returns (output read end, error read end),
  // owned by this object like pipe()'s. A missing program raises FileNotExist.
  std::pair<int, int> pipeOutputs();
  // Hands every open pipe end to the caller, who closes them: (to the child's
  // input, from its output, from its error), -1 where none. The child stays held.
  std::tuple<int, int, int> releasePipes();
  // Replaces the calling process; returns only when the exec failed (logged), with the caller as it
  // was: its signal handlers and mask, standard streams, descriptors and process group (a switched user
  // cannot be undone). No parent-death link: the program is the caller.
  void exec();

  // Blocking wait; -1 with errno ESRCH when no child is held.
  int wait();
  // Polls every 10 ms; raises TimedOutException when the time runs out.
  int wait(unsigned int timeoutMs);
  // 0 while the child runs, its pid once reaped, -1 when none is held (ESRCH)
  // or the system knows no such child.
  int waitNoHang();
  // Closes both pipe ends, then wait().
  int close();
  // Closes pipes and gives the child 2 s to end, then SIGTERM and 5 s, then
  // SIGKILL (the killed child stays held until a later wait). 0, or -1 (ESRCH).
  int killChild();
  // Lets go of the child and returns its pid; refused while a pipe is open.
  int preserve();

  int getChildPid() const;
  std::vector<std::string> getCommandLine() const;
  // argv joined with single spaces, unquoted.
  std::string toString() const;

  struct Impl;

 private:
  void release() noexcept;

  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvkit::process
