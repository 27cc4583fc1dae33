// A pidfd becomes readable when its process ends, zombie or not; kernels without pidfd_open
// fall back to looking at the process's state every few milliseconds. A signal goes through a
// pidfd only, which names one process for as long as it is held.
#include <tolvkit/platform/process_end.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <tolvkit/platform/process_lineage.h>

namespace tolvkit::platform {

namespace {

bool ended(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  // "pid (name) S ...": the name may hold ')' itself, the state follows the last one.
  for (ssize_t i = n - 1; i > 0; --i) {
    if (buffer[i] == ')') return i + 2 < n && (buffer[i + 2] == 'Z' || buffer[i + 2] == 'X');
  }
  return false;
}

}  // namespace

bool waitProcessEnd(int pid, unsigned timeoutMs) {
  const int saved = errno;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto remainingMs = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  bool done = false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, remainingMs());
      if (n > 0) {
        done = true;
        break;
      }
      if (n == 0 || errno != EINTR) break;
    }
    ::close(pidfd);
  } else if (errno == ESRCH) {
    done = true;
  } else {
    for (;;) {
      if (ended(pid)) {
        done = true;
        break;
      }
      const int left = remainingMs();
      if (left == 0) break;
      ::usleep(static_cast<useconds_t>(std::min(left, 10)) * 1000);
    }
  }
  errno = saved;
  return done;
}

bool signalProcessStartedAt(int pid, unsigned long long startTicks, int signal) {
  const int saved = errno;
  bool sent = false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // Read once the descriptor holds the process: a process found with the same start then is the held one,
    // and should that one end meanwhile the signal fails rather than reach the pid's next owner.
    const std::optional<unsigned long long> ticks = processStartTicks(pid);
    sent = ticks && *ticks == startTicks && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
  }
  errno = saved;
  return sent;
}

}  // namespace tolvkit::platform
