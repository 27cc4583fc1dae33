#include <korvi-daemon/mac-utils/executor.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/mac-utils/command.h>

#define EXECUTOR_LOG_TO(name, level, tag, fmt, ...) \
  TOLV_LOG_TO(name, level, tag, ::Logger::DEFAULT_COMPONENT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kCmdRunnerLogger = "cmd_runner";

std::vector<std::string> argvOf(const Command& command, const std::string& script) {
  std::vector<std::string> argv;
  if (command.usesShell()) {
    argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), command.args().begin(), command.args().end());
  } else {
    argv = command.args();
    if (!argv.empty()) argv[0] = Command::resolveProgram(argv[0]);
  }
  return argv;
}

std::pair<FILE*, FILE*> start(const Command& command, const std::string& script, const std::string& mode, int& pid) {
  const bool reading = mode == "r";
  int first = -1;
  int second = -1;
  int child = -1;
  try {
    tolvkit::process::SubProcess process(argvOf(command, script));
    process.keepEnv(true);
    for (const auto& [name, value] : command.env()) process.setEnv(name, value);
    process.setOwnProcessGroup(true);
    process.setEndsWithCaller(Executor::kCommandMark);
    if (reading) {
      process.pipeOutputs();
    } else {
      process.pipe(true, false);
    }
    const auto [in, out, err] = process.releasePipes();
    first = reading ? out : in;
    second = reading ? err : -1;
    child = process.preserve();
  } catch (const std::exception& e) {
    const int error = errno;
    if (dynamic_cast<const tolvkit::exception::FileNotExist*>(&e) == nullptr) {
      TOLV_LOG_ERROR("failed to fork(%d)\n", error);
    }
    TOLV_LOG_ERROR("cannot start '%s': %s", command.text().c_str(), e.what());
    if (first >= 0) ::close(first);
    if (second >= 0) ::close(second);
    return {nullptr, nullptr};
  }
  FILE* a = ::fdopen(first, reading ? "r" : "w");
  FILE* b = second >= 0 ? ::fdopen(second, "r") : nullptr;
  if (a == nullptr || (reading && b == nullptr)) {
    if (a != nullptr) {
      std::fclose(a);
    } else {
      ::close(first);
    }
    if (b != nullptr) {
      std::fclose(b);
    } else if (second >= 0) {
      ::close(second);
    }
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return {nullptr, nullptr};
  }
  pid = child;
  return {a, b};
}

bool setNonBlocking(FILE* stream) {
  const int fd = ::fileno(stream);
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One try's child and streams; whatever is still running when it goes out of scope is
// ended and reaped with its whole group.
class RunningChild {
 public:
  RunningChild(Executor& executor, std::pair<FILE*, FILE*> streams, int pid)
      : executor_(executor), out_(streams.first), err_(streams.second), pid_(pid) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    closeStreams();
    if (pid_ > 0) {
      executor_.terminateProccess(pid_);
      executor_.getProcessResult(pid_);
    }
  }

  FILE* out() const { return out_; }
  FILE* err() const { return err_; }

  // Closes the streams and waits for a child that ended by itself.
  int finish() {
    closeStreams();
    const int code = executor_.getProcessResult(pid_);
    pid_ = -1;
    return code;
  }

 private:
  void closeStreams() {
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
    out_ = err_ = nullptr;
  }

  Executor& executor_;
  FILE* out_;
  FILE* err_;
  int pid_;
};

enum class ReadResult { kData, kEnd, kAgain, kFailed };

ReadResult readSome(FILE* stream, std::string* into) {
  char buffer[65536];
  const ssize_t n = ::read(::fileno(stream), buffer, sizeof(buffer));
  if (n > 0) {
    into->append(buffer, static_cast<size_t>(n));
    return ReadResult::kData;
  }
  if (n == 0) return ReadResult::kEnd;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadResult::kAgain;
  return ReadResult::kFailed;
}

long long secondsSince(const timespec& start) {
  const timespec now = tolvkit::getSteadyTimestamp();
  long long ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
  return ns / 1000000000LL;
}

std::string withoutLineBreaks(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\t') out += c;
  }
  return out;
}

}  // namespace

void Executor::init() { setAbort(false); }

bool Executor::isAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  return abort_;
}

void Executor::setAbort(bool abort) {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = abort;
}

std::pair<FILE*, FILE*> Executor::popen2(const Command& command, const std::string& mode, int& pid) {
  return start(command, command.script(), mode, pid);
}

void Executor::terminateProccess(int pid) {
  TOLV_LOG_INFO("terminateProccess of process group %ld\n", static_cast<long>(pid));
  if (::kill(-pid, SIGTERM) != 0) {
    TOLV_LOG_ERROR("failed to kill SIGTERM [%d], err[%d]", pid, errno);
    return;
  }
  // Five short polls for the leader to end (it stays a zombie for getProcessResult), then
  // SIGKILL for whatever of the group is left, such as children that ignore SIGTERM.
  for (int poll = 0; poll < 5; ++poll) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
    tolvkit::msleep(20);
  }
  ::kill(-pid, SIGKILL);
}

int Executor::getProcessResult(int pid) {
  int status = 0;
  int ret = 0;
  do {
    ret = ::waitpid(pid, &status, 0);
  } while (ret < 0 && errno == EINTR);
  if (ret < 0) {
    TOLV_LOG_ERROR("waitpid [%d] failed, errno %d", pid, errno);
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    TOLV_LOG_INFO("process %d ended by signal %d", pid, WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// One try of `command`: both outputs go to `sink` as they are read. `ran` tells whether the
// child ran to its own end (false: not started, timed out, aborted or reading failed).
int Executor::runOnce(const Command& command, const std::string& script, const std::string& line, int timeout,
                      const ChunkSink& sink, bool* ran) {
  *ran = false;
  if (isAbort()) {
    TOLV_LOG_INFO("cmd '%s' is abort, stop it", line.c_str());
    return -1;
  }
  const timespec started = tolvkit::getSteadyTimestamp();
  int pid = -1;
  const std::pair<FILE*, FILE*> streams = start(command, script, "r", pid);
  if (streams.first == nullptr || streams.second == nullptr) {
    TOLV_LOG_ERROR("failed to execute cmd\n");
    return -1;
  }
  RunningChild child(*this, streams, pid);
  if (!setNonBlocking(child.out()) || !setNonBlocking(child.err())) {
    TOLV_LOG_ERROR("Cannot set file fd to nonblocking");
    return -1;
  }
  bool outEnded = false;
  bool errEnded = false;
  while (!(outEnded && errEnded)) {
    const bool timedOut = timeout > 0 && secondsSince(started) > timeout;
    if (timedOut || isAbort()) {
      TOLV_LOG_INFO("terminate command '%s', timeout %d", line.c_str(), timedOut ? 1 : 0);
      return -1;  // the child's guard ends and reaps the group
    }
    // A stream at its end leaves the set, so an ended stream never wakes the wait.
    struct pollfd fds[2];
    nfds_t count = 0;
    if (!outEnded) fds[count++] = {::fileno(child.out()), POLLIN, 0};
    if (!errEnded) fds[count++] = {::fileno(child.err()), POLLIN, 0};
    const int ready = ::poll(fds, count, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      TOLV_LOG_ERROR("select error while execute command, errno '%d'", errno);
      return -1;
    }
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = fds[i].fd == ::fileno(child.out());
      std::string chunk;
      const ReadResult r = readSome(isOut ? child.out() : child.err(), &chunk);
      if (r == ReadResult::kEnd) {
        (isOut ? outEnded : errEnded) = true;
      } else if (r == ReadResult::kFailed) {
        TOLV_LOG_ERROR("read with error number %d", errno);
        return -1;
      } else if (r == ReadResult::kData) {
        sink(!isOut, chunk);
      }
    }
  }
  *ran = true;
  return child.finish();
}

int Executor::streamCmd(const Command& command, const ChunkSink& sink) {
  bool ran = false;
  const std::string line = command.usesShell() ? command.text() + " 1>&1" : command.text();
  const std::string script = command.usesShell() ? command.script() + " 1>&1" : command.script();
  const int code = runOnce(command, script, line, 0, sink, &ran);
  TOLV_LOG_DEBUG("'%s' return %d \n", line.c_str(), code);
  return code;
}

CmdResult Executor::executeCmd(const Command& command, int tries, int timeout, bool log, bool oneLine) {
  const int id = std::rand() % 1000000;
  const std::string suffix = command.usesShell() ? " 1>&1" : "";
  const std::string line = command.text() + suffix;
  const std::string script = command.script() + suffix;
  const std::string& text = command.text();
  const bool plist = text.find("-plist") != std::string::npos && text.find("CRawDiskImage") == std::string::npos;
  const char* outputLogger =
      plist || text.find("kextstat") != std::string::npos ? kCmdRunnerLogger : ::Logger::DEFAULT_NAME;
  if (log) TOLV_LOG_INFO("(%06d) .-run command '%s'", id, line.c_str());

  CmdResult result;
  const ChunkSink collect = [&result](bool error, const std::string& chunk) {
    (error ? result.errorOutput : result.output) += chunk;
  };
  for (int attempt = 0; attempt < tries; ++attempt) {
    result.output.clear();
    result.errorOutput.clear();
    bool ran = false;
    result.exitCode = runOnce(command, script, line, timeout, collect, &ran);
    if (!ran) break;
    if (result.exitCode != 0) {
      if (log) {
        TOLV_LOG_INFO("(%06d) '%s' failed return %d in '%d' try, output '%s', error_output '%s'", id, line.c_str(),
                      result.exitCode, attempt, result.output.c_str(), result.errorOutput.c_str());
      }
      tolvkit::msleep(500);
      continue;
    }
    if (log) {
      const std::string shown = oneLine ? withoutLineBreaks(result.output) : result.output;
      EXECUTOR_LOG_TO(outputLogger, ::Logger::LEVEL_INFO, "[INFO]", "(%06d) .-command output '%s', error_output '%s'",
                      id, shown.c_str(), result.errorOutput.c_str());
    }
    break;
  }
  TOLV_LOG_DEBUG("'%s' return %d \n", line.c_str(), result.exitCode);
  return result;
}
