/*
 * Delivers posted names to handlers through a datagram socket and a poll loop. A port binds the
 * socket and keeps the registrations; a source made from it lends the socket's descriptor to the
 * loop. When the descriptor is readable, the loop dispatches the source, which drains the socket
 * and calls its handler once for each token registered under a received name. Handlers run on the
 * thread that is in run().
 */
#include <korvi-daemon/platform/darwin_notify.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <korvi-daemon/platform/system_paths.h>
#include <tolvkit/log/log.h>

#include "root_datagram_socket.h"
#include "run_loop_source.h"

namespace Platform {

namespace {

// poll(2) over the sources' descriptors and a pipe that stop() writes to.
class PollRunLoop : public RunLoop {
 public:
  PollRunLoop() {
    int fds[2];
    if (::pipe(fds) == 0) {
      for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      wake_[0] = fds[0];
      wake_[1] = fds[1];
    }
  }
  ~PollRunLoop() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void addSource(RunLoopSource& source) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop can only poll sources that have a descriptor; any other kind makes the cast throw
    // std::bad_cast.
    sources_.push_back(&dynamic_cast<detail::PollSource&>(source));
  }
  void removeSource(RunLoopSource& source) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
  }

  void run() override {
    while (!stopped_) {
      std::vector<detail::PollSource*> sources;
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      {
        // Works on a copy, so the lock is free during poll and dispatch and a handler may add or
        // remove sources itself. An added source takes part from the next pass on.
        std::lock_guard<std::mutex> lock(mutex_);
        sources = sources_;
      }
      for (detail::PollSource* source : sources) fds.push_back({source->descriptor(), POLLIN, 0});
      if (wake_[0] < 0) return;  // without its pipe the loop could never be stopped
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        TOLV_LOG_ERROR("run loop poll failed, errno %d", errno);
        return;
      }
      // Slot 0 is the wake pipe, so fds[i] belongs to sources[i - 1]. The flag is checked before
      // each source, so a handler that calls stop() ends the pass at once.
      for (size_t i = 1; i < fds.size() && !stopped_; ++i) {
        if (fds[i].revents != 0) sources[i - 1]->dispatch();
      }
    }
  }

  void stop() override {
    // The flag is set before the byte is written, so the woken loop finds it. It is never cleared:
    // a stopped loop can't run again, and a run() that begins after stop() returns at once.
    stopped_ = true;
    if (wake_[1] >= 0) {
      const char byte = 0;
      // The result doesn't matter: the write end doesn't block, and if the pipe is full, the bytes
      // in it already wake the poll.
      [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
  }

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<detail::PollSource*> sources_;
};

class SocketNotifyPort;

class NotifySource : public detail::PollSource {
 public:
  NotifySource(SocketNotifyPort& port, std::function<void(int)> handler) : port_(port), handler_(std::move(handler)) {}
  int descriptor() const override;
  void dispatch() override;

 private:
  // Only a reference, so the port must outlive the sources made from it.
  SocketNotifyPort& port_;
  std::function<void(int)> handler_;
};

// The posted names are datagrams; registrations live in the port.
class SocketNotifyPort : public NotifyPort {
 public:
  explicit SocketNotifyPort(std::unique_ptr<detail::RootDatagramSocket> socket) : socket_(std::move(socket)) {}

  bool registerName(const std::string& name, int& token) override {
    if (name.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Tokens count up from 1 and aren't reused after cancel(). One name may be registered several
    // times, and each registration has its own token.
    token = nextToken_++;
    names_[token] = name;
    return true;
  }
  void cancel(int token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(token);
  }
  std::unique_ptr<RunLoopSource> makeSource(std::function<void(int token)> handler) override {
    return std::make_unique<NotifySource>(*this, std::move(handler));
  }

  int descriptor() const { return socket_->descriptor(); }
  // The tokens of the next posted name heard; false when none waits.
  bool receive(std::vector<int>& tokens) {
    std::string name;
    detail::RootDatagramSocket::Sender sender;
    tokens.clear();
    if (!socket_->receive(name, sender)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, registered] : names_) {
      if (registered == name) tokens.push_back(token);
    }
    return true;
  }

 private:
  std::unique_ptr<detail::RootDatagramSocket> socket_;
  // Guards nextToken_ and names_. It isn't held while a handler runs, so a handler may register or
  // cancel names.
  std::mutex mutex_;
  int nextToken_ = 1;
  std::map<int, std::string> names_;
};

int NotifySource::descriptor() const { return port_.descriptor(); }

void NotifySource::dispatch() {
  std::vector<int> tokens;
  // One wake-up may stand for several datagrams, so it reads until none waits. A name nobody
  // registered still counts as received, with no tokens, and doesn't end the loop.
  while (port_.receive(tokens)) {
    for (int token : tokens) handler_(token);
  }
}

std::string notifySocketPath() {
  // A configured path is used as it stands; only the default goes through systemPath().
  const char* configured = std::getenv("KORVI_NOTIFY_SOCKET");
  if (configured != nullptr && *configured != '\0') return configured;
  return systemPath("/var/run/korvi-notify.sock");
}

class LinuxDarwinNotify : public DarwinNotify {
 public:
  std::unique_ptr<RunLoop> makeRunLoop() const override { return std::make_unique<PollRunLoop>(); }
  std::unique_ptr<NotifyPort> openPort() const override {
    std::unique_ptr<detail::RootDatagramSocket> socket = detail::RootDatagramSocket::bind(notifySocketPath(), "notify");
    if (!socket) return nullptr;
    return std::make_unique<SocketNotifyPort>(std::move(socket));
  }
};

}  // namespace

const DarwinNotify& systemDarwinNotify() {
  static const LinuxDarwinNotify notify;
  return notify;
}

}  // namespace Platform
