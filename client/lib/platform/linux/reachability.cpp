#include <korvi-daemon/platform/reachability.h>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

constexpr size_t kThreadNameChars = 15;  // the kernel keeps 16 bytes with the terminator

// Reachable when an interface other than loopback is up, running and holds an IPv4 address: then
// the network as a whole can be routed to. Nothing is known when the interfaces cannot be listed.
std::optional<uint32_t> currentFlags() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  uint32_t flags = 0;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned state = entry->ifa_flags;
    if ((state & IFF_LOOPBACK) != 0 || (state & IFF_UP) == 0 || (state & IFF_RUNNING) == 0) continue;
    flags = kReachable;
    break;
  }
  ::freeifaddrs(list);
  return flags;
}

// Listens to the kernel's routing messages on a netlink socket and recomputes the flags after each
// burst of them; a second descriptor (an eventfd) wakes the thread to stop.
class NetlinkWatch final : public ReachabilityWatch {
 public:
  explicit NetlinkWatch(int socket) : socket_(socket) {}
  ~NetlinkWatch() override {
    unschedule();
    ::close(socket_);
  }
  NetlinkWatch(const NetlinkWatch&) = delete;
  NetlinkWatch& operator=(const NetlinkWatch&) = delete;

  bool setCallback(Callback callback, void* context) override {
    if (thread_.joinable()) return false;  // the thread reads them without a lock
    callback_ = callback;
    context_ = context;
    return true;
  }

  bool schedule(const std::string& label) override {
    if (thread_.joinable()) return false;
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return false;
    last_ = currentFlags().value_or(0);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      closeStop();
      return false;
    }
    // Named from here, so that the name is in place when schedule returns.
    ::pthread_setname_np(thread_.native_handle(), label.substr(0, kThreadNameChars).c_str());
    return true;
  }

  bool unschedule() override {
    if (!thread_.joinable()) return true;
    const uint64_t one = 1;
    // An eventfd only refuses a write that would overflow its counter, which one write cannot.
    const bool signalled = ::write(stop_, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
    if (!signalled) return false;
    thread_.join();
    closeStop();
    return true;
  }

 private:
  void closeStop() {
    ::close(stop_);
    stop_ = -1;
  }

  void run() {
    struct pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        TOLV_LOG_ERROR("network watch poll failed, errno %d\n", errno);
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLNVAL) != 0) {
        TOLV_LOG_ERROR("network watch socket closed\n");
        return;
      }
      drain();
      const std::optional<uint32_t> flags = currentFlags();
      if (!flags || *flags == last_) continue;
      last_ = *flags;
      if (callback_ != nullptr) callback_(this, *flags, context_);
    }
  }

  // Reads every pending message; their content does not matter, only that something changed. An
  // overrun (ENOBUFS) lost messages, which the recomputation after the burst makes up for.
  void drain() {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      return;
    }
  }

  const int socket_;
  int stop_ = -1;
  Callback callback_ = nullptr;
  void* context_ = nullptr;
  uint32_t last_ = 0;  // only the thread touches it once started
  std::thread thread_;
};

class NetlinkReachability final : public Reachability {
 public:
  std::unique_ptr<ReachabilityWatch> createForNetwork() const override {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      TOLV_LOG_WARN("cannot open a netlink socket, errno %d\n", errno);
      return nullptr;
    }
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0) {
      TOLV_LOG_WARN("cannot join the netlink route groups, errno %d\n", errno);
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<NetlinkWatch>(fd);
  }
};

}  // namespace

const Reachability& systemReachability() {
  static const NetlinkReachability reachability;
  return reachability;
}

}  // namespace Platform
