#include <korvi-ui/link/service_communicator.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include <tolvkit/env/env.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/service/daemon_socket.h>

#include <korvi-ui/link/global_connecter.h>

namespace korvi::ui {

namespace {

void logLinkError(const char* format, const std::string& argument) {
  TOLV_LOG_ERROR("service-communicator: %s", QString::asprintf(format, argument.c_str()).toStdString().c_str());
}

}  // namespace

ServiceCommunicator::ServiceCommunicator(QObject* parent) : QObject(parent) {
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(hub, &GlobalConnecter::sigQueryService, this, &ServiceCommunicator::slotQueryService);
  connect(this, &ServiceCommunicator::sigQueryServiceDone, hub, &GlobalConnecter::sigQueryServiceDone);
  connect(this, &ServiceCommunicator::sigQueryServiceFailed, hub, &GlobalConnecter::sigQueryServiceFailed);
}

void ServiceCommunicator::slotQueryService(const QObject* sender, Json::Value request) {
  Json::Value reply;
  const std::string action = request.isObject() ? request["action"].asString() : std::string();
  int result = 0;
  if (action == "get_connection_info" && checkServiceStatus(reply) < 0) {
    result = 0;
  } else {
    result = queryService(request, reply);
    if (result < 0) logLinkError("Failed to query service '%s'", hidePassword(request));
  }
  if (result < 0) {
    emit sigQueryServiceFailed(sender, request);
    return;
  }
  reply["action"] = action;
  emit sigQueryServiceDone(sender, reply);
}

int ServiceCommunicator::queryService(const Json::Value& request, Json::Value& reply) {
  const std::string socketPath = Korvi::daemonSocketPath();
  DomainIpc::IpcClient client;
  if (client.connect(socketPath) != 0) {
    logLinkError("Failed to connect to service at port %s", socketPath);
    return -1;
  }
  if (client.send(request.toStyledString()) != 0) {
    logLinkError("Failed to send request to service '%s'", hidePassword(request));
    return -1;
  }
  std::string text;
  if (client.recv(text, &abort_, replyBound_) != 0) {
    logLinkError("%s", "Failed to recv response from service");
    return -1;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
    logLinkError("Failed  to parse response as json string (%s)", errors);
    return -1;
  }
  // The daemon answers with an object, or with null where it has nothing to say (no connection
  // yet), which takes the action as an empty object would; anything else cannot carry the action.
  if (parsed.isNull()) parsed = Json::Value(Json::objectValue);
  if (!parsed.isObject()) {
    logLinkError("%s", "Failed to parse response as json object");
    return -1;
  }
  reply = std::move(parsed);
  return 0;
}

int ServiceCommunicator::checkServiceStatus(Json::Value& reply) {
  std::ifstream file((getServiceStatusFilePath() + "/service-status").toStdString());
  if (!file.is_open()) return 0;
  std::string line;
  std::getline(file, line);
  if (line == "update_error" || line == "updating") {
    reply["update_status"] = line;
    return -1;
  }
  return 0;
}

QString ServiceCommunicator::getServiceStatusFilePath() {
  return QString::fromStdString(tolvkit::getWorkingSpacePath().posix_str());
}

std::string ServiceCommunicator::hidePassword(Json::Value request) {
  if (!request.isObject()) return request.toStyledString();
  Json::Value masked = tolvkit::fmt::SecretMask().json(request);
  // The listed keys show "***" when set and stay empty when empty, as the daemon's own lines do.
  const auto starIfSet = [](const Json::Value& original, Json::Value& shown, const char* key) {
    if (!original.isObject() || !original.isMember(key)) return;
    const Json::Value& value = original[key];
    shown[key] = (value.isString() && value.asString().empty()) || value.isNull() ? value : Json::Value("***");
  };
  starIfSet(request, masked, "password");
  starIfSet(request, masked, "token");
  if (request.isMember("content") && request["content"].isObject()) {
    for (const char* key : {"password", "otp", "proxy_password"}) starIfSet(request["content"], masked["content"], key);
  }
  return masked.toStyledString();
}

}  // namespace korvi::ui
