// Test helper: the system log lines of the calling thread and of the programs it starts, read as
// syslog(3) writes them. For the scope's life the thread lives in a mount namespace of its own
// whose /dev holds only "log", the test's datagram socket, and "null"; the thread goes back to its
// namespace at the end. The namespace needs root: a test skips first with
// TOLVKIT_SKIP_UNLESS(Need::kRoot), and a refusal (refusal() says why) is then a failure. A thread of the helper drains
// the socket as lines arrive (the kernel queues only a few datagrams before the writer blocks); take() may run on any
// thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/testing/temp_dir.h>

namespace korvi::testing {

class ScopedSyslogCapture {
 public:
  // One received line: its priority (facility * 8 + severity), the identifier the writer logged
  // under and the message after it.
  struct Line {
    int priority = -1;
    std::string ident;
    std::string message;
  };

  ScopedSyslogCapture() {
    const std::string devDir = dir_.file("dev");
    ::mkdir(devDir.c_str(), 0755);
    const std::string socketPath = devDir + "/log";
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_ < 0 || socketPath.size() >= sizeof(address.sun_path)) {
      refusal_ = "cannot make the log socket";
      return;
    }
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      refusal_ = std::string("cannot bind the log socket: ") + std::strerror(errno);
      return;
    }
    const int buffer = 4 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const std::string nullPath = devDir + "/null";
    const int null = ::open(nullPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (null >= 0) ::close(null);

    original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      refusal_ = std::string("cannot open this thread's mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      refusal_ = std::string("the kernel refuses a new mount namespace: ") + std::strerror(errno);
      ::close(original_);
      original_ = -1;
      return;
    }
    // Nothing mounted here may reach the namespace the rest of the machine sees, and what is unmounted there must
    // reach this copy: a copy that kept another test's file system would keep it alive past that test's unmount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        ::mount("/dev/null", nullPath.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(devDir.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      refusal_ = std::string("cannot mount the log socket over /dev: ") + std::strerror(errno);
    }
    // syslog(3) keeps its connection; the next line connects to /dev/log as this namespace sees it.
    ::closelog();
    if (refusal_.empty()) reader_ = std::thread([this] { drain(); });
  }
  ~ScopedSyslogCapture() {
    ::closelog();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (original_ >= 0) {
      // Every later test of the process would run without /dev otherwise. A thread this one started in the scope
      // (the reader, a test's server) shares its file system context until the kernel has finished its exit, a
      // moment after its join returns: until then the kernel refuses the switch with EINVAL.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::setns(original_, CLONE_NEWNS) != 0) {
        if (errno != EINVAL || std::chrono::steady_clock::now() > bound) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(original_);
    }
    if (socket_ >= 0) ::close(socket_);
  }
  ScopedSyslogCapture(const ScopedSyslogCapture&) = delete;
  ScopedSyslogCapture& operator=(const ScopedSyslogCapture&) = delete;

  bool entered() const { return refusal_.empty(); }
  const std::string& refusal() const { return refusal_; }

  // The lines that arrived since the last call, in arrival order. Every line a writer's syslog call
  // returned from before the call is among them.
  std::vector<Line> take() {
    // A line whose send returned is in the socket's queue or, under the lock, in lines_.
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        pollfd pending{socket_, POLLIN, 0};
        if (::poll(&pending, 1, 0) <= 0 || (pending.revents & POLLIN) == 0) {
          std::vector<Line> lines;
          lines.swap(lines_);
          return lines;
        }
      }
      std::this_thread::yield();
    }
  }
  // The messages of take() at `severity` (LOG_ERR, ...), without their line ends.
  std::vector<std::string> messages(int severity = LOG_ERR) {
    std::vector<std::string> out;
    for (Line& line : take()) {
      if (line.priority % 8 != severity) continue;
      while (!line.message.empty() && line.message.back() == '\n') line.message.pop_back();
      out.push_back(line.message);
    }
    return out;
  }

 private:
  // "<pri>Mmm dd hh:mm:ss ident[pid]: message", as the C library writes it.
  static Line parse(const std::string& datagram) {
    Line line;
    const size_t close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) {
      line.message = datagram;
      return line;
    }
    line.priority = std::atoi(datagram.substr(1, close - 1).c_str());
    const size_t identStart = close + 1 + 16;  // past the time stamp and its blank
    const size_t separator = datagram.find(": ", identStart);
    if (identStart > datagram.size() || separator == std::string::npos) {
      line.message = datagram.substr(std::min(close + 1, datagram.size()));
      return line;
    }
    line.ident = datagram.substr(identStart, separator - identStart);
    if (const size_t pid = line.ident.find('['); pid != std::string::npos) line.ident.erase(pid);
    line.message = datagram.substr(separator + 2);
    return line;
  }

  void drain() {
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      pollfd ready{socket_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const std::lock_guard lock(mutex_);
      const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) lines_.push_back(parse(std::string(buffer.data(), static_cast<size_t>(n))));
    }
  }

  tolvkit::testing::TempDir dir_;
  int socket_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Line> lines_;
  int original_ = -1;
  std::string refusal_;
};

}  // namespace korvi::testing
