// posix_spawn with glibc's close-from and working-folder actions: the C library starts the child
// with CLONE_VM | CLONE_VFORK on a stack of its own and reports a failure before exec as its
// return value; the sanitizers intercept it (and vfork), which they cannot do for a clone of ours.
#include <tolvkit/platform/spawn_program.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

namespace tolvkit::platform {

namespace {

// The file actions and attributes of one request, built before the child starts (they allocate).
class Spawn {
 public:
  explicit Spawn(const SpawnRequest& request) : request_(request) {
    actionsErr_ = ::posix_spawn_file_actions_init(&actions_);
    attrErr_ = ::posix_spawnattr_init(&attr_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  ~Spawn() {
    if (actionsErr_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrErr_ == 0) ::posix_spawnattr_destroy(&attr_);
  }

  // 0, or the errno value of an action or attribute that cannot be set.
  int prepare() {
    if (actionsErr_ != 0) return actionsErr_;
    if (attrErr_ != 0) return attrErr_;
    if (int err = prepareAttributes(); err != 0) return err;
    for (int target = 0; target < 3; ++target) {
      if (int err = redirect(request_.streams[target], target); err != 0) return err;
    }
    if (int err = closeUnkept(); err != 0) return err;
    if (request_.workDir != nullptr) return ::posix_spawn_file_actions_addchdir_np(&actions_, request_.workDir);
    return 0;
  }

  // Async-signal-safe: the detached start calls it in a child sharing the caller's memory.
  int run(pid_t* pid) const {
    return ::posix_spawn(pid, request_.argv[0], &actions_, &attr_, request_.argv, request_.envp);
  }

 private:
  int prepareAttributes() {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A session leader leads its own group already and may not change it.
    if (request_.newSession) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (request_.ownGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    sigset_t none, handled;
    sigemptyset(&none);
    // The caller's handlers go back to their defaults; an ignored signal stays ignored, as
    // across fork and exec (a caller may hand a child SIGXFSZ or SIGPIPE ignored on purpose).
    sigemptyset(&handled);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) sigaddset(&handled, sig);
    }
    if (int err = ::posix_spawnattr_setsigmask(&attr_, &none); err != 0) return err;
    if (int err = ::posix_spawnattr_setsigdefault(&attr_, &handled); err != 0) return err;
    if (int err = ::posix_spawnattr_setpgroup(&attr_, 0); err != 0) return err;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  int redirect(const SpawnStream& stream, int target) {
    switch (stream.kind) {
      case SpawnStream::Kind::inherit: return 0;
      case SpawnStream::Kind::file:
        return ::posix_spawn_file_actions_addopen(&actions_, target, stream.path, stream.flags,
                                                  static_cast<mode_t>(stream.mode));
      case SpawnStream::Kind::descriptor: return ::posix_spawn_file_actions_adddup2(&actions_, stream.fd, target);
      case SpawnStream::Kind::null:
        return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
    }
    return EINVAL;
  }

  // Below the highest kept descriptor every other number is closed one by one (a number not
  // open is passed over); above it, all at once. A kept descriptor is duplicated onto itself,
  // which clears its close-on-exec flag.
  int closeUnkept() {
    int next = 3;
    for (size_t i = 0; i < request_.keepCount; ++i) {
      const int kept = request_.keep[i];
      if (kept < next) continue;
      for (; next < kept; ++next) {
        if (int err = ::posix_spawn_file_actions_addclose(&actions_, next); err != 0) return err;
      }
      next = kept + 1;
    }
    if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, next); err != 0) return err;
    for (size_t i = 0; i < request_.keepCount; ++i) {
      if (request_.keep[i] <= 2) continue;
      if (int err = ::posix_spawn_file_actions_adddup2(&actions_, request_.keep[i], request_.keep[i]); err != 0) {
        return err;
      }
    }
    return 0;
  }

  const SpawnRequest& request_;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  int actionsErr_ = 0;
  int attrErr_ = 0;
};

}  // namespace

int spawnProgram(const SpawnRequest& request, pid_t* pid) {
  Spawn spawn(request);
  if (int err = spawn.prepare(); err != 0) return err;
  return spawn.run(pid);
}

pid_t spawnDetached(const SpawnRequest& request) {
  Spawn spawn(request);
  if (int err = spawn.prepare(); err != 0) {
    errno = err;
    return -1;
  }
  // No handler of the caller may run in the intermediate child, which shares the caller's memory.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t intermediate = ::vfork();
  if (intermediate == 0) {
    pid_t daemon = -1;
    ::_exit(spawn.run(&daemon));
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (intermediate < 0) errno = forkErr;
  return intermediate;
}

}  // namespace tolvkit::platform
