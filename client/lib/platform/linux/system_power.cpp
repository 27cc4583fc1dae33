#include <korvi-daemon/platform/system_power.h>

#include <errno.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <korvi-daemon/platform/system_paths.h>
#include <tolvkit/log/log.h>

#include "root_datagram_socket.h"
#include "run_loop_source.h"
#include "standin_world.h"

namespace Platform {

namespace {

class SocketPowerConnection;

class PowerSource : public detail::PollSource {
 public:
  PowerSource(SocketPowerConnection& connection, std::function<void(uint32_t, intptr_t)> handler)
      : connection_(connection), handler_(std::move(handler)) {}
  int descriptor() const override;
  void dispatch() override;

 private:
  SocketPowerConnection& connection_;
  std::function<void(uint32_t, intptr_t)> handler_;
};

// Messages are "<value in hex> <id>" from root; the answer to an allowed change goes back to the
// message's sender.
class SocketPowerConnection : public PowerConnection {
 public:
  explicit SocketPowerConnection(std::unique_ptr<detail::RootDatagramSocket> socket) : socket_(std::move(socket)) {}

  // The sender is taken out under the lock, so a message is answered at most once; an unknown or
  // already answered id is ignored. Sending happens after the lock is released.
  void allowPowerChange(intptr_t notificationId) override {
    detail::RootDatagramSocket::Sender sender;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = senders_.find(notificationId);
      if (found == senders_.end()) return;
      sender = found->second;
      senders_.erase(found);
    }
    if (!socket_->sendTo("allow " + std::to_string(notificationId), sender)) {
      TOLV_LOG_WARN("power change %ld allowed, but the answer cannot be sent, errno %d",
                    static_cast<long>(notificationId), errno);
    }
  }
  std::unique_ptr<RunLoopSource> makeSource(std::function<void(uint32_t, intptr_t)> handler) override {
    return std::make_unique<PowerSource>(*this, std::move(handler));
  }

  int descriptor() const { return socket_->descriptor(); }
  bool receive(uint32_t& message, intptr_t& id) {
    std::string text;
    detail::RootDatagramSocket::Sender sender;
    while (socket_->receive(text, sender)) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(text.c_str(), &end, 16);
      // For "E0000280 7" the first parse stops at the space with 0xE0000280 and the second reads 7
      // up to the terminator. Anything left after that, or a value beyond 32 bits, drops the
      // datagram and the loop tries the next one.
      const long long number = *end == ' ' ? std::strtoll(end + 1, &end, 10) : 0;
      if (*end != '\0' || value > UINT32_MAX) {
        TOLV_LOG_WARN("malformed power message dropped");
        continue;
      }
      message = static_cast<uint32_t>(value);
      id = static_cast<intptr_t>(number);
      std::lock_guard<std::mutex> lock(mutex_);
      // An unbound sender's address holds the family alone, so there is nowhere to send an answer
      // and it is not remembered.
      if (sender.length > sizeof(sa_family_t)) senders_[id] = sender;
      return true;
    }
    return false;
  }

 private:
  std::unique_ptr<detail::RootDatagramSocket> socket_;
  std::mutex mutex_;
  std::map<intptr_t, detail::RootDatagramSocket::Sender> senders_;
};

int PowerSource::descriptor() const { return connection_.descriptor(); }

// The handler runs with the connection's mutex free, which it needs because allowPowerChange locks
// it.
void PowerSource::dispatch() {
  uint32_t message = 0;
  intptr_t id = 0;
  while (connection_.receive(message, id)) handler_(message, id);
}

std::string powerSocketPath() {
  const char* configured = std::getenv("KORVI_POWER_SOCKET");
  if (configured != nullptr && *configured != '\0') return configured;
  return systemPath("/var/run/korvi-power.sock");
}

class LinuxSystemPower : public SystemPower {
 public:
  std::unique_ptr<PowerConnection> registerForSystemPower() const override {
    const int refused = detail::withStandinWorld([](Json::Value& world, bool& changed) {
      return detail::takeStandinCallFault(
                 world, "IORegisterForSystemPower", [](const Json::Value&) { return true; }, changed)
                 ? 1
                 : 0;
    });
    // Only a played fault refuses: -1, as when no world is in use, goes on to bind the socket.
    if (refused == 1) return nullptr;
    std::unique_ptr<detail::RootDatagramSocket> socket = detail::RootDatagramSocket::bind(powerSocketPath(), "power");
    if (!socket) return nullptr;
    return std::make_unique<SocketPowerConnection>(std::move(socket));
  }
};

}  // namespace

const SystemPower& systemSystemPower() {
  static const LinuxSystemPower power;
  return power;
}

}  // namespace Platform
