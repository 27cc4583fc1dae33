#include <korvi-daemon/daemon/request_loop.h>

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include <json/value.h>

#include <korvi-daemon/daemon/stop_signals.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/log_shown.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/peer_credentials.h>

#define LOOP_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "mac_service", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace KorviDaemon {

namespace {

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

RequestLoop::RequestLoop(DomainIpc::IpcServer& server, ServiceCommandDispatcher& dispatcher,
                         std::function<void()> pollSystemEvents, std::chrono::milliseconds exchangeBound)
    : server_(server),
      dispatcher_(dispatcher),
      pollSystemEvents_(std::move(pollSystemEvents)),
      exchangeBound_(exchangeBound) {}

void RequestLoop::run(StopSignals& signals) {
  while (!signals.stopRequested()) {
    turn([&] { return signals.waitOpen([&] { return server_.isReady(); }); });
  }
}

void RequestLoop::turn(const std::function<bool()>& waitForClient) {
  pollSystemEvents_();
  if (waitForClient()) serveOne();
}

void RequestLoop::serveOne() {
  tolvkit::platform::PeerIdentity caller;
  const int fd = server_.accept(&caller);
  if (fd < 0) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "service cmd task accept failed");
    return;
  }
  const Connection connection(fd);
  serve(connection.fd(), caller);
}

void RequestLoop::serve(int fd, const tolvkit::platform::PeerIdentity& caller) {
  std::string text;
  if (DomainIpc::IpcClient::recv(fd, text, exchangeBound_) != 0) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "failed to recv request");
    return;
  }
  Json::Value request;
  std::string problem;
  if (!Helper::parseJsonText(text, request, &problem)) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "faild to parse request >>> %s", tolvkit::fmt::shownInLog(text).c_str());
    return;
  }
  LOOP_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "recieve msg >>> %s\n", Helper::toPeerLogText(request).c_str());
  Json::Value reply;
  try {
    dispatcher_.handleRequest(request, reply, caller);
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (const std::exception& e) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "request handling failed: %s", e.what());
  } catch (...) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "request handling failed");
  }
  const std::string styled = reply.toStyledString();
  LOOP_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "send msg >>> %s", Helper::toLogText(reply).c_str());
  if (DomainIpc::IpcClient::send(fd, styled, exchangeBound_) != 0) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "failed to send response >>> %s", Helper::toLogText(reply).c_str());
  }
}

}  // namespace KorviDaemon
