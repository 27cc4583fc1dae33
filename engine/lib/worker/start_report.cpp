#include <tolvdedup-engine/worker/start_report.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/exec_pipe.h>
#include <tolvkit/process/scoped_sig_action.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

// An error is a few hundred bytes; more is not the worker's.
constexpr size_t kMostWritten = 64 * 1024;

void closeEnd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StartReport::StartReport() {
  int fds[2];
  if (tolvkit::platform::createExecClosedPipe(fds) != 0) TOLV_THROW_ERRNO(errno, "failed to create a pipe");
  launcherEnd_ = fds[0];
  workerEnd_ = fds[1];
  // Looked at between the polls of the status, never waited on.
  const int flags = ::fcntl(launcherEnd_, F_GETFL);
  if (flags < 0 || ::fcntl(launcherEnd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    closeEnd(launcherEnd_);
    closeEnd(workerEnd_);
    TOLV_THROW_ERRNO(error, "failed to make a pipe non-blocking");
  }
}

StartReport::~StartReport() {
  closeEnd(launcherEnd_);
  closeEnd(workerEnd_);
}

void StartReport::closeWorkerEnd() { closeEnd(workerEnd_); }

bool StartReport::ended() {
  char buffer[4096];
  while (!ended_) {
    const ssize_t n = ::read(launcherEnd_, buffer, sizeof(buffer));
    if (n > 0) {
      if (written_.size() < kMostWritten) written_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      ended_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else if (errno != EINTR) {
      TOLV_THROW_ERRNO(errno, "failed to read the start of a worker");
    }
  }
  return true;
}

void StartReport::throwEnd(const std::string& program, const std::string& root) const {
  Json::Value error;
  try {
    error = tolvkit::fmt::to_json(written_);
  } catch (const ex::Exception&) {
    TOLV_LOG_ERROR("the worker of [%s] wrote no error but [%zu] bytes", root.c_str(), written_.size());
  }
  if (error.isObject()) ex::DedupEngine::throwDedupFromJson(error);
  TOLV_THROW(ex::Exception, "the worker [%s] of [%s] ended before it reported its start", program.c_str(),
             root.c_str());
}

void reportStartError(int fd, const ex::Exception& error) {
  if (fd < 0) return;
  // A launcher that is gone makes the write fail, not the worker end by a signal.
  const tolvkit::process::ScopedSigAction brokenPipe{{SIGPIPE}, [](int) {}};
  const std::string text = tolvkit::fmt::to_string(error.toJson());
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void endStartReport(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace DedupEngine::Worker
