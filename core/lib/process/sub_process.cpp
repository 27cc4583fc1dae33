#include <tolvkit/process/sub_process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tolvkit/config/process_env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/exec_pipe.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/platform/spawn_program.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/time/time.h>

extern char** environ;

namespace tolvkit::process {

namespace {

// Kinds of a standard-stream redirection.
enum : int { IO_INHERIT = 0, IO_PATH = 1, IO_FD = 2, IO_NULL = 3 };

// What went wrong in a child before its program ran; sent to the parent over a
// close-on-exec pipe so that the parent can log it (the child may not).
struct ChildReport {
  int stage;
  int err;
  int src;
  int dst;
};
enum : int { STAGE_BAD_FD = 1, STAGE_DUP2, STAGE_EXEC, STAGE_CHDIR, STAGE_DOUBLE_FORK, STAGE_SETGID, STAGE_SETUID };

// One standard-stream redirection as the child performs it.
struct Redirect {
  int kind = IO_INHERIT;
  int fd = -1;
  int target = 0;
  int flags = 0;
  int mode = 0600;
  std::string path;
};

// Everything the child needs, built before fork so that the child only makes
// async-signal-safe calls.
struct Plan {
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  Redirect io[3];
  std::vector<int> keep;  // sorted: preserved descriptors and the report pipe
  std::vector<int> preserved;
  std::string fdDir;
  int reportFd = -1;
  int maxFd = 0;
  bool ownGroup = false;
  int parent = 0;  // > 0: the child ends with its parent thread, whose process this is
  bool switchUser = false;
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;
};

// ---- child side: async-signal-safe only ----

[[noreturn]] void childFail(const Plan& plan, ChildReport report) {
  if (plan.reportFd >= 0) {
    const char* p = reinterpret_cast<const char*>(&report);
    size_t left = sizeof(report);
    while (left > 0) {
      const ssize_t n = ::write(plan.reportFd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::_exit(127);
}

// Returns false with a report when a redirection cannot be made.
bool redirect(const Redirect& r, ChildReport* report) {
  int fd = -1;
  bool opened = false;
  switch (r.kind) {
    case IO_INHERIT: return true;
    case IO_PATH:
      fd = ::open(r.path.c_str(), r.flags, r.mode);
      opened = true;
      break;
    case IO_FD: fd = r.fd; break;
    case IO_NULL:
      fd = ::open("/dev/null", O_RDWR);
      opened = true;
      break;
    default: break;
  }
  if (fd < 0) {
    *report = {STAGE_BAD_FD, errno, fd, r.target};
    return false;
  }
  if (::dup2(fd, r.target) < 0) {
    *report = {STAGE_DUP2, errno, fd, r.target};
    return false;
  }
  if (opened && fd != r.target) ::close(fd);
  return true;
}

// Redirects, closes, execs. Returns only with a report of what failed.
ChildReport prepareAndExec(const Plan& plan) {
  ChildReport report{};
  if (plan.ownGroup) ::setpgid(0, 0);
  if (plan.parent > 0) platform::endWithParentInChild(SIGKILL, plan.parent);
  // A child sharing the caller's memory must not run the caller's handlers once signals are
  // unblocked; exec would reset them anyway. An ignored signal stays ignored, as across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(sig, &byDefault, nullptr);
  }
  // The program starts with no signal blocked, whatever the starting thread blocked for itself
  // (the daemon's threads block its stop signals; a child must still stop on SIGTERM).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const Redirect& r : plan.io) {
    if (!redirect(r, &report)) return report;
  }
  platform::closeDescriptorsForExec(plan.fdDir.c_str(), plan.keep.data(), plan.keep.size(), plan.maxFd);
  if (plan.switchUser) {
    int step = 0;
    if (platform::switchUserForExec(plan.uid, plan.gid, plan.groups.data(), plan.groups.size(), &step) != 0) {
      return step == 1 ? ChildReport{STAGE_SETGID, errno, static_cast<int>(plan.gid), 0}
                       : ChildReport{STAGE_SETUID, errno, static_cast<int>(plan.uid), 0};
    }
  }
  for (int fd : plan.preserved) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  report = {STAGE_EXEC, errno, 0, 0};
  return report;
}

// ---- caller side ----

// The caller's state that an exec in place changes before execve, put back when execve fails: the
// thread's signal mask, the redirected standard streams, the close-on-exec flags and the process group.
// Handlers are left alone: execve resets the caught ones itself. A switched user cannot be put back.
class InPlaceExec {
 public:
  explicit InPlaceExec(const Plan& plan) : plan_(plan) {}

  ChildReport run() {
    ChildReport report{};
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &mask_);
    if (plan_.ownGroup) {
      group_ = ::getpgrp();
      ::setpgid(0, 0);
    }
    for (const Redirect& r : plan_.io) {
      if (r.kind == IO_INHERIT) continue;
      const int saved = ::fcntl(r.target, F_DUPFD_CLOEXEC, 3);
      if (saved < 0 && errno != EBADF) return {STAGE_DUP2, errno, r.target, r.target};
      streams_.emplace_back(r.target, saved);
      if (!redirect(r, &report)) return report;
    }
    // Closed by execve rather than now, so that a failed exec still has them.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(plan_.fdDir, ec)) {
      int fd = -1;
      const std::string name = entry.path().filename().string();
      if (std::sscanf(name.c_str(), "%d", &fd) != 1 || fd <= 2) continue;
      const bool keep = std::binary_search(plan_.keep.begin(), plan_.keep.end(), fd);
      setCloseOnExec(fd, !keep);
    }
    for (int fd : plan_.preserved) setCloseOnExec(fd, false);
    if (plan_.switchUser) {
      int step = 0;
      if (platform::switchUserForExec(plan_.uid, plan_.gid, plan_.groups.data(), plan_.groups.size(), &step) != 0) {
        return step == 1 ? ChildReport{STAGE_SETGID, errno, static_cast<int>(plan_.gid), 0}
                         : ChildReport{STAGE_SETUID, errno, static_cast<int>(plan_.uid), 0};
      }
    }
    ::execve(plan_.argv[0], plan_.argv.data(), plan_.envp.data());
    return {STAGE_EXEC, errno, 0, 0};
  }

  ~InPlaceExec() {
    const int err = errno;
    for (const auto& [fd, flags] : flags_) ::fcntl(fd, F_SETFD, flags);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
      const auto [target, saved] = *it;
      if (saved >= 0) {
        ::dup2(saved, target);
        ::close(saved);
      } else {
        ::close(target);  // it was closed before
      }
    }
    if (group_ > 0) ::setpgid(0, group_);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    errno = err;
  }

  InPlaceExec(const InPlaceExec&) = delete;
  InPlaceExec& operator=(const InPlaceExec&) = delete;

 private:
  void setCloseOnExec(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ((flags & FD_CLOEXEC) != 0) == on) return;
    if (::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)) == 0) flags_.emplace_back(fd, flags);
  }

  const Plan& plan_;
  sigset_t mask_{};
  pid_t group_ = 0;
  std::vector<std::pair<int, int>> streams_;  // target, its saved copy (-1: it was closed)
  std::vector<std::pair<int, int>> flags_;    // descriptor, its flags before
};

platform::SpawnStream spawnStream(const Redirect& r) {
  platform::SpawnStream stream;
  switch (r.kind) {
    case IO_PATH: stream.kind = platform::SpawnStream::Kind::file; break;
    case IO_FD: stream.kind = platform::SpawnStream::Kind::descriptor; break;
    case IO_NULL: stream.kind = platform::SpawnStream::Kind::null; break;
    default: stream.kind = platform::SpawnStream::Kind::inherit; break;
  }
  stream.fd = r.fd;
  stream.path = r.path.c_str();
  stream.flags = r.flags;
  stream.mode = r.mode;
  return stream;
}

// The plan as a spawn: the same program, environment, streams and kept descriptors.
platform::SpawnRequest spawnRequest(const Plan& plan) {
  platform::SpawnRequest request;
  request.argv = plan.argv.data();
  request.envp = plan.envp.data();
  for (int i = 0; i < 3; ++i) request.streams[i] = spawnStream(plan.io[i]);
  request.keep = plan.preserved.data();
  request.keepCount = plan.preserved.size();
  request.ownGroup = plan.ownGroup;
  return request;
}

SubProcess::StartFailure failureOf(const ChildReport& r) {
  using Step = SubProcess::StartStep;
  switch (r.stage) {
    case STAGE_BAD_FD:
    case STAGE_DUP2: return {Step::redirect, r.err};
    case STAGE_SETGID: return {Step::changeGroup, r.err};
    case STAGE_SETUID: return {Step::changeUser, r.err};
    case STAGE_EXEC: return {Step::exec, r.err};
    default: return {Step::other, r.err};
  }
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void makePipe(Fd* readEnd, Fd* writeEnd, const char* what) {
  int fds[2];
  if (platform::createExecClosedPipe(fds) != 0) {
    const int e = errno;
    if (std::strcmp(what, "send") == 0) TOLV_THROW_ERRNO(e, "send pipe failed");
    if (std::strcmp(what, "recv") == 0) TOLV_THROW_ERRNO(e, "recv pipe failed");
    TOLV_THROW_ERRNO(e, "report pipe failed");
  }
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
}

// Reads the child's report until end of file (the child ran its program or ended).
bool readReport(int fd, ChildReport* report) {
  size_t got = 0;
  char* p = reinterpret_cast<char*>(report);
  while (got < sizeof(*report)) {
    const ssize_t n = ::read(fd, p + got, sizeof(*report) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof(*report);
}

}  // namespace

template <int Target, int Flags>
struct IoInfo {
  int kind = IO_INHERIT;
  int fd = -1;
  int mode = 0600;
  tolvkit::Path path;

  Redirect plan() const {
    Redirect r;
    r.kind = kind;
    r.fd = fd;
    r.target = Target;
    r.flags = Flags;
    r.mode = mode;
    r.path = path.posix_str();
    return r;
  }
};

struct SubProcess::Impl {
  std::vector<std::string> argv;
  bool clearEnv = true;
  std::map<std::string, std::string> env;
  std::set<int> preserved;
  IoInfo<0, O_RDONLY> stdIn;
  IoInfo<1, O_RDWR | O_APPEND | O_CREAT> stdOut;
  IoInfo<2, O_RDWR | O_APPEND | O_CREAT> stdErr;
  int pid = -1;
  int status = 0;
  int stdinPipe = -1;
  int stdoutPipe = -1;
  int stderrPipe = -1;
  bool ownGroup = false;
  std::string endsWithCallerMark;  // empty: the child may outlive the caller
  bool switchUser = false;
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;
  StartFailure lastFailure;

  void requireNoChild() const {
    if (pid >= 0) TOLV_THROW(tolvkit::exception::InvalidArgument, "could not fork two child.");
  }

  void buildPlan(Plan* plan) const {
    if (argv.empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "empty command line");
    plan->argStore = argv;
    for (std::string& a : plan->argStore) plan->argv.push_back(a.data());
    plan->argv.push_back(nullptr);

    if (clearEnv) {
      const std::optional<std::string> path = getProcessEnv("PATH");
      if (path && env.count("PATH") == 0) plan->envStore.push_back("PATH=" + *path);
    } else {
      const std::map<std::string, std::string> settings = processEnvSettings();
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
        if (env.count(name) == 0 && settings.count(name) == 0) plan->envStore.emplace_back(*e);
      }
      for (const auto& [name, value] : settings) {
        if (env.count(name) == 0) plan->envStore.push_back(name + "=" + value);
      }
    }
    for (const auto& [name, value] : env) plan->envStore.push_back(name + "=" + value);
    if (!endsWithCallerMark.empty()) {
      const auto [name, value] = starterMarkOf(endsWithCallerMark);
      // This process is the child's starter: a mark it inherited or was given names another, and readers take the
      // first one they find.
      const std::string prefix = name + "=";
      std::erase_if(plan->envStore, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
      plan->envStore.push_back(prefix + value);
      plan->parent = ::getpid();
    }
    for (std::string& e : plan->envStore) plan->envp.push_back(e.data());
    plan->envp.push_back(nullptr);

    plan->io[0] = stdIn.plan();
    plan->io[1] = stdOut.plan();
    plan->io[2] = stdErr.plan();
    plan->preserved.assign(preserved.begin(), preserved.end());
    plan->ownGroup = ownGroup;
    plan->switchUser = switchUser;
    plan->uid = uid;
    plan->gid = gid;
    plan->groups = groups;
    plan->fdDir = platform::currentProcessTable().openDescriptorDir();
    struct rlimit limit {};
    plan->maxFd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      plan->maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
    }
  }

  // Finishes the plan with the report pipe's write end and returns its read end.
  static void attachReport(Plan* plan, Fd* readEnd, Fd* writeEnd) {
    makePipe(readEnd, writeEnd, "report");
    plan->reportFd = writeEnd->get();
    plan->keep = plan->preserved;
    plan->keep.push_back(plan->reportFd);
    std::sort(plan->keep.begin(), plan->keep.end());
  }

  // Logs what a child reported, as the child would have.
  void logReport(const ChildReport& r) const {
    errno = r.err;
    switch (r.stage) {
      case STAGE_BAD_FD: {
        const auto e = TOLV_EXCEPTION(tolvkit::exception::InvalidArgument, "redirect to wrong fd");
        TOLV_LOG_ERROR("exception when init subprocess, %s", e.what());
        break;
      }
      case STAGE_DUP2: try { TOLV_THROW_ERRNO(r.err, "dup2 failed src[%d], dst[%d]", r.src, r.dst);
        } catch (const std::exception& e) {
          TOLV_LOG_ERROR("exception when init subprocess, %s", e.what());
        }
        break;
      case STAGE_EXEC: TOLV_LOG_ERROR("execv failed: (%d)%m, %s", r.err, tolvkit::fmt::join(argv, " ").c_str()); break;
      case STAGE_CHDIR: TOLV_LOG_ERROR("chdir failed, erron[%d]", r.err); break;
      case STAGE_DOUBLE_FORK: TOLV_LOG_ERROR("double fork failed, (%d)%m", r.err); break;
      case STAGE_SETGID: TOLV_LOG_ERROR("setting group ids to %d failed, (%d)%m", r.src, r.err); break;
      case STAGE_SETUID: TOLV_LOG_ERROR("setting user ids to %d failed, (%d)%m", r.src, r.err); break;
      default: break;
    }
  }

  // Starts a child that runs the plan; returns its pid after it ran its program or ended.
  // The child is spawned, which copies nothing of the caller; taking another identity needs a
  // forked child (glibc's setuid family acts on every thread of the memory it runs in). A spawn
  // that fails before the program runs is repeated with fork, so that the child reports the
  // step that failed and ends with 127, as callers expect of a start that fails.
  int start(Plan* plan) {
    lastFailure = {};
    // A parent-death signal is asked for by the child itself, which a spawn cannot do.
    if (!plan->switchUser && plan->parent == 0) {
      pid_t child = -1;
      if (platform::spawnProgram(spawnRequest(*plan), &child) == 0) return child;
    }
    return forkStart(plan);
  }

  // A child that only prepares its streams and execs borrows the caller's memory until then
  // (vfork): copying a large caller's page tables, and tearing the copy down again at exec,
  // cost a tool run in the daemon more than the tool itself. Taking another identity needs a
  // copy (glibc's setuid family acts on every thread of the memory it runs in). Signals stay
  // blocked until the child has put the caller's handlers back to their defaults.
  int forkStart(Plan* plan) {
    Fd reportRead, reportWrite;
    attachReport(plan, &reportRead, &reportWrite);
    pid_t child = -1;
    if (plan->switchUser) {
      child = ::fork();
    } else {
      sigset_t all, before;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &before);
      child = ::vfork();
      if (child == 0) childFail(*plan, prepareAndExec(*plan));
      const int forkErr = errno;
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      errno = forkErr;
    }
    if (child < 0) TOLV_THROW_ERRNO(errno, "fork failed");
    if (child == 0) childFail(*plan, prepareAndExec(*plan));
    // Also from this side, so that the group exists before anyone signals it.
    if (plan->ownGroup) ::setpgid(child, child);
    reportWrite.reset();
    ChildReport report{};
    lastFailure = {};
    if (readReport(reportRead.get(), &report)) {
      lastFailure = failureOf(report);
      logReport(report);
    }
    return child;
  }

  int waitFor(long long timeoutMs, int options) {
    for (;;) {
      int st = 0;
      const int ret = ::waitpid(pid, &st, options);
      if (ret == pid) {
        status = st;
        pid = -1;
        return st;
      }
      if (ret > 0) {
        TOLV_THROW(tolvkit::exception::Exception, "waitpid unkown bahavior ret[%d], child.pid[%d]", ret, pid);
      }
      if (ret == 0) {
        tolvkit::msleep(10);
        timeoutMs -= 10;
      } else if (errno != EINTR) {
        const int e = errno;
        const int held = pid;
        if (e == ECHILD) pid = -1;
        errno = e;
        TOLV_THROW_ERRNO(e, "waitpid [%d] failed", held);
      }
      if (timeoutMs < 0) throw TimedOutException();
    }
  }

  bool hasPipe() const { return stdinPipe >= 0 || stdoutPipe >= 0 || stderrPipe >= 0; }

  void closePipes() {
    for (int* fd : {&stdinPipe, &stdoutPipe, &stderrPipe}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void requireProgram() const {
    if (argv.empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "empty command line");
    if (::access(argv[0].c_str(), F_OK) != 0 && errno == ENOENT) {
      TOLV_THROW(tolvkit::exception::FileNotExist, "binary not exist [%s]", argv[0].c_str());
    }
  }
};

SubProcess::SubProcess(const tolvkit::Path& program, std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
  impl_->argv.push_back(program.posix_str());
  for (std::string& a : args) impl_->argv.push_back(std::move(a));
}

SubProcess::SubProcess(std::vector<std::string> argv) : impl_(std::make_unique<Impl>()) {
  impl_->argv = std::move(argv);
}

SubProcess::SubProcess() : impl_(std::make_unique<Impl>()) {}

SubProcess::SubProcess(SubProcess&& other) noexcept = default;

SubProcess& SubProcess::operator=(SubProcess&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

SubProcess::~SubProcess() { release(); }

void SubProcess::release() noexcept {
  if (!impl_) return;
  if (impl_->pid >= 0) {
    try {
      killChild();
      // A child that needed SIGKILL is still held: it ends at once, so reap it.
      if (impl_->pid >= 0) impl_->waitFor(4294967295LL, 0);
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("SubProcess dtor error, %s", e.what());
    }
  }
  impl_->closePipes();
  impl_.reset();
}

void SubProcess::addArg(const std::string& arg) { impl_->argv.push_back(arg); }

void SubProcess::addArg(std::vector<std::string> args) {
  for (std::string& a : args) impl_->argv.push_back(std::move(a));
}

void SubProcess::setEnv(const std::string& name, const std::string& value) { impl_->env[name] = value; }

void SubProcess::keepEnv(bool keep) { impl_->clearEnv = !keep; }

void SubProcess::setOwnProcessGroup(bool own) { impl_->ownGroup = own; }

void SubProcess::setEndsWithCaller(const std::string& mark) {
  if (mark.empty() || mark.find(' ') != std::string::npos) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "a starter mark is one word");
  }
  impl_->endsWithCallerMark = mark;
}

void SubProcess::setUser(unsigned uid, unsigned gid, std::vector<unsigned> groups) {
  impl_->switchUser = true;
  impl_->uid = uid;
  impl_->gid = gid;
  impl_->groups = std::move(groups);
}

SubProcess::StartFailure SubProcess::lastStartFailure() const { return impl_->lastFailure; }

void SubProcess::addFdPreserved(int fd) { impl_->preserved.insert(fd); }

void SubProcess::setStdInput(const tolvkit::Path& path) {
  impl_->stdIn.kind = IO_PATH;
  impl_->stdIn.path = path;
}

void SubProcess::setStdInput(int fd) {
  impl_->stdIn.kind = IO_FD;
  impl_->stdIn.fd = fd;
}

void SubProcess::setStdOutput(const tolvkit::Path& path, int mode) {
  impl_->stdOut.kind = IO_PATH;
  impl_->stdOut.path = path;
  if (mode > 0) impl_->stdOut.mode = mode;
}

void SubProcess::setStdOutput(int fd) {
  impl_->stdOut.kind = IO_FD;
  impl_->stdOut.fd = fd;
}

void SubProcess::setStdError(const tolvkit::Path& path, int mode) {
  impl_->stdErr.kind = IO_PATH;
  impl_->stdErr.path = path;
  if (mode > 0) impl_->stdErr.mode = mode;
}

void SubProcess::setStdError(int fd) {
  impl_->stdErr.kind = IO_FD;
  impl_->stdErr.fd = fd;
}

int SubProcess::call() {
  impl_->requireNoChild();
  Plan plan;
  impl_->buildPlan(&plan);
  impl_->pid = impl_->start(&plan);
  return impl_->waitFor(4294967295LL, 0);
}

int SubProcess::check_call() {
  const int st = call();
  if ((st & 0xFF7F) != 0) {
    TOLV_THROW(tolvkit::exception::Exception, "called process returns a non-zero return code. %s",
               impl_->argv[0].c_str());
  }
  return st;
}

int SubProcess::forkBackground() {
  impl_->requireNoChild();
  Plan plan;
  impl_->buildPlan(&plan);
  impl_->pid = impl_->start(&plan);
  return impl_->pid;
}

int SubProcess::forkDaemon(bool newSession) {
  impl_->requireNoChild();
  Plan plan;
  impl_->buildPlan(&plan);
  plan.parent = 0;  // the daemon outlives the caller by design
  impl_->lastFailure = {};
  if (!plan.switchUser) {
    // As start(): spawned, else repeated with a double fork whose daemon reports what failed.
    platform::SpawnRequest request = spawnRequest(plan);
    request.workDir = "/";
    request.newSession = newSession;
    const pid_t intermediate = platform::spawnDetached(request);
    if (intermediate > 0) {
      impl_->pid = intermediate;
      const int st = impl_->waitFor(4294967295LL, 0);
      // Killed, it may have started the daemon: not repeated.
      if (!WIFEXITED(st)) throw std::logic_error("double fork with return != 0");
      if (WEXITSTATUS(st) == 0) return 0;
    }
  }
  Fd reportRead, reportWrite;
  Impl::attachReport(&plan, &reportRead, &reportWrite);
  const pid_t child = ::fork();
  if (child < 0) TOLV_THROW_ERRNO(errno, "fork failed");
  if (child == 0) {
    // Intermediate child: SA_NOCLDWAIT off for its own life, handler kept.
    struct sigaction before {};
    ::sigaction(SIGCHLD, nullptr, &before);
    struct sigaction cleared = before;
    cleared.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &cleared, nullptr);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) childFail(plan, {STAGE_DOUBLE_FORK, errno, 0, 0});
    if (grandchild > 0) ::_exit(0);
    ::sigaction(SIGCHLD, &before, nullptr);
    if (newSession) ::setsid();
    if (::chdir("/") != 0) childFail(plan, {STAGE_CHDIR, errno, 0, 0});
    childFail(plan, prepareAndExec(plan));
  }
  reportWrite.reset();
  impl_->pid = child;
  ChildReport report{};
  const bool failed = readReport(reportRead.get(), &report);
  const int st = impl_->waitFor(4294967295LL, 0);
  impl_->lastFailure = {};
  if (failed) {
    impl_->lastFailure = failureOf(report);
    impl_->logReport(report);
  }
  if ((st & 0xFF7F) != 0) throw std::logic_error("double fork with return != 0");
  return st;
}

std::pair<int, int> SubProcess::pipe(bool toChild, bool fromChild) {
  Impl& d = *impl_;
  d.requireNoChild();
  d.requireProgram();
  Fd sendRead, sendWrite, recvRead, recvWrite;
  if (toChild) {
    d.stdIn.kind = IO_NULL;
    makePipe(&sendRead, &sendWrite, "send");
  } else if (d.stdIn.kind == IO_INHERIT) {
    d.stdIn.kind = IO_NULL;
  }
  if (fromChild) {
    d.stdOut.kind = IO_NULL;
    makePipe(&recvRead, &recvWrite, "recv");
  }
  Plan plan;
  d.buildPlan(&plan);
  if (toChild) plan.io[0] = Redirect{IO_FD, sendRead.get(), 0, 0, 0600, {}};
  if (fromChild) plan.io[1] = Redirect{IO_FD, recvWrite.get(), 1, 0, 0600, {}};
  d.pid = d.start(&plan);
  sendRead.reset();
  recvWrite.reset();
  d.stdinPipe = sendWrite.release();
  d.stdoutPipe = recvRead.release();
  return {d.stdinPipe, d.stdoutPipe};
}

std::pair<int, int> SubProcess::pipeOutputs() {
  Impl& d = *impl_;
  d.requireNoChild();
  d.requireProgram();
  Fd outRead, outWrite, errRead, errWrite;
  makePipe(&outRead, &outWrite, "recv");
  makePipe(&errRead, &errWrite, "recv");
  Plan plan;
  d.buildPlan(&plan);
  plan.io[0] = Redirect{IO_NULL, -1, 0, 0, 0600, {}};
  plan.io[1] = Redirect{IO_FD, outWrite.get(), 1, 0, 0600, {}};
  plan.io[2] = Redirect{IO_FD, errWrite.get(), 2, 0, 0600, {}};
  d.pid = d.start(&plan);
  outWrite.reset();
  errWrite.reset();
  d.stdoutPipe = outRead.release();
  d.stderrPipe = errRead.release();
  return {d.stdoutPipe, d.stderrPipe};
}

std::tuple<int, int, int> SubProcess::releasePipes() {
  Impl& d = *impl_;
  const std::tuple<int, int, int> ends{d.stdinPipe, d.stdoutPipe, d.stderrPipe};
  d.stdinPipe = d.stdoutPipe = d.stderrPipe = -1;
  return ends;
}

void SubProcess::exec() {
  Plan plan;
  impl_->buildPlan(&plan);
  plan.keep = plan.preserved;
  // The program takes the caller's place: there is no parent of its own to end with.
  plan.parent = 0;
  ChildReport r{};
  {
    InPlaceExec inPlace(plan);
    r = inPlace.run();
  }
  if (r.stage == STAGE_BAD_FD) TOLV_THROW(tolvkit::exception::InvalidArgument, "redirect to wrong fd");
  if (r.stage == STAGE_DUP2) {
    errno = r.err;
    TOLV_THROW_ERRNO(r.err, "dup2 failed src[%d], dst[%d]", r.src, r.dst);
  }
  impl_->logReport(r);
}

int SubProcess::wait() {
  if (impl_->pid < 0) {
    errno = ESRCH;
    return -1;
  }
  return impl_->waitFor(4294967295LL, 0);
}

int SubProcess::wait(unsigned int timeoutMs) {
  if (impl_->pid < 0) {
    errno = ESRCH;
    return -1;
  }
  return impl_->waitFor(timeoutMs, WNOHANG);
}

int SubProcess::waitNoHang() {
  Impl& d = *impl_;
  if (d.pid < 0) {
    errno = ESRCH;
    return -1;
  }
  for (;;) {
    int st = 0;
    const int ret = ::waitpid(d.pid, &st, WNOHANG);
    if (ret == 0) return 0;
    if (ret > 0) {
      d.pid = -1;
      return ret;
    }
    if (errno == EINTR) {
      tolvkit::msleep(1);
      continue;
    }
    if (errno == ECHILD) {
      d.pid = -1;
      return -1;
    }
    TOLV_THROW_ERRNO(errno, "failed to wait pid [%u]", static_cast<unsigned>(d.pid));
  }
}

int SubProcess::close() {
  impl_->closePipes();
  return wait();
}

int SubProcess::killChild() {
  Impl& d = *impl_;
  if (d.pid < 0) {
    errno = ESRCH;
    return -1;
  }
  try {
    if (d.hasPipe()) {
      d.closePipes();
      try {
        d.waitFor(2000, WNOHANG);
        return 0;
      } catch (const TimedOutException&) {
        ::kill(d.pid, SIGTERM);
      }
    } else {
      ::kill(d.pid, SIGTERM);
    }
    try {
      d.waitFor(5000, WNOHANG);
    } catch (const TimedOutException&) {
      ::kill(d.pid, SIGKILL);
    }
    return 0;
  } catch (const tolvkit::exception::NotFound&) {
    d.pid = -1;
    d.status = 255;
    return 0;
  }
}

int SubProcess::preserve() {
  Impl& d = *impl_;
  if (d.pid < 0 || d.hasPipe()) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "no child.");
  }
  const int pid = d.pid;
  d.pid = -1;
  return pid;
}

int SubProcess::getChildPid() const { return impl_->pid; }

std::vector<std::string> SubProcess::getCommandLine() const { return impl_->argv; }

std::string SubProcess::toString() const { return tolvkit::fmt::join(impl_->argv, " "); }

}  // namespace tolvkit::process
