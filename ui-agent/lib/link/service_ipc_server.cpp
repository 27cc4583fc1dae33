#include <korvi-ui/link/service_ipc_server.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/peer_credentials.h>

#include <korvi-daemon/utility/json_utils.h>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/platform/app_paths.h>

namespace korvi::ui {

// The server's lines carry the link's source name, as the rest of the app's daemon traffic does.
#define SERVER_LOG(level, format, ...) TOLV_LOG_##level("service-communicator: " format __VA_OPT__(, ) __VA_ARGS__)

namespace {

// A request as a log line shows it: compact, its secrets masked as every line of the app's does.
std::string shown(const Json::Value& request) { return JsonUtils::ToString(tolvkit::fmt::SecretMask().json(request)); }

}  // namespace

ServiceIpcServer::ServiceIpcServer(QObject* parent) : QThread(parent) {}

ServiceIpcServer::~ServiceIpcServer() {
  setAbort();
  wait();
  // A loop that ran has closed the socket; one never started leaves it to us.
  if (!loopEnded_.load()) server_.close();
}

bool ServiceIpcServer::init() {
  connect(this, &ServiceIpcServer::sigHandleNotifications, GlobalConnecter::getInstance(),
          &GlobalConnecter::sigHandleNotifications);
  abort_.store(false);
  path_ = notificationSocketPath();
  const bool opened = server_.open(path_) == 0;
  if (opened && ::chmod(path_.c_str(), 0666) != 0) {
    const int error = errno;
    SERVER_LOG(ERROR, "failed to chmod %s(%d)", path_.c_str(), error);
  }
  if (!opened) {
    SERVER_LOG(ERROR, "can't open port or socket, ipc broken");
    return false;
  }
  return true;
}

void ServiceIpcServer::run() {
  if (server_.descriptor() < 0) {
    // Started without a socket (a failed init): nothing to wait on.
    SERVER_LOG(ERROR, "can't open port or socket, ipc broken");
    return;
  }
  SERVER_LOG(INFO, "ipc server thread start");
  while (!abort_.load()) {
    if (server_.isReady()) serveOne();
  }
  server_.close();
  loopEnded_.store(true);
  SERVER_LOG(INFO, "ipc server thread stop");
}

void ServiceIpcServer::serveOne() {
  tolvkit::platform::PeerIdentity peer;
  const int fd = server_.accept(&peer);
  if (fd < 0) {
    SERVER_LOG(ERROR, "service main thread accept failed");
    return;
  }
  bool result = false;
  if (peer.uid != ::getuid() && peer.uid != 0) {
    // Another user could hand the app notifications it never had.
    SERVER_LOG(ERROR, "refused a request from uid %u (pid %d)", peer.uid, peer.pid);
    // Taken in and dropped unparsed: a socket closed with its request unread resets the connection,
    // and the client would see that instead of the refusal.
    std::string ignored;
    DomainIpc::IpcClient::recv(fd, ignored, &abort_, readBound_);
  } else {
    std::string text;
    if (DomainIpc::IpcClient::recv(fd, text, &abort_, readBound_) != 0) {
      SERVER_LOG(ERROR, "failed to recv request");
      DomainIpc::closeConnection(fd);
      return;
    }
    // Text that is not JSON is no request at all, whatever the reader built of it.
    Json::Value request;
    if (!JsonUtils::FromString(text, request)) request = Json::Value();
    result = handleAction(request);
  }
  Json::Value reply;
  reply["success"] = result;
  const std::string replyText = JsonUtils::ToString(reply);
  if (DomainIpc::IpcClient::send(fd, replyText, readBound_) != 0) {
    SERVER_LOG(ERROR, "failed to send resp: %s", replyText.c_str());
  }
  DomainIpc::closeConnection(fd);
}

bool ServiceIpcServer::handleAction(Json::Value& request) {
  if (!request.isObject() || !request.isMember("action")) {
    SERVER_LOG(ERROR, "format invalid: %s", shown(request).c_str());
    return false;
  }
  if (request["action"].isString() && request["action"].asString() == "notifications") {
    emit sigHandleNotifications(request);
    return true;
  }
  SERVER_LOG(ERROR, "not support action: %s", shown(request).c_str());
  return false;
}

}  // namespace korvi::ui

#undef SERVER_LOG
