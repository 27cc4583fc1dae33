#include <tolvkit/testing/other_user.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <tolvkit/platform/process_table.h>

namespace tolvkit::testing {

int runAsNobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int failedStep = 0;
    if (platform::switchUserForExec(kNobodyId, kNobodyId, nullptr, 0, &failedStep) != 0) ::_exit(255);
    ::_exit(body() & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

NobodyLoop::NobodyLoop(std::function<void()> step) {
  int fds[2];
  // Close-on-exec, so that no program another thread starts meanwhile holds the loop open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  stopWriter_ = fds[1];
  const int stopReader = fds[0];
  const int stopWriter = fds[1];
  thread_ = std::thread([this, stopReader, stopWriter, step = std::move(step)] {
    status_ = runAsNobody([&] {
      ::close(stopWriter);
      // The writer's close is the signal to stop: the read end then reports a hang-up.
      pollfd stopped{stopReader, POLLIN, 0};
      while (::poll(&stopped, 1, 0) == 0) step();
      return 0;
    });
    ::close(stopReader);
  });
}

NobodyLoop::~NobodyLoop() { stop(); }

int NobodyLoop::stop() {
  if (stopWriter_ >= 0) {
    ::close(stopWriter_);
    stopWriter_ = -1;
  }
  if (thread_.joinable()) thread_.join();
  return status_;
}

}  // namespace tolvkit::testing
