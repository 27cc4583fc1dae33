#include <korvi-ui/link/get_status_worker.h>

#include <QtCore/QTimer>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_status_manager.h>

namespace korvi::ui {

namespace {

QString textOf(const Json::Value& object, const char* key) {
  const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
  return value.isString() ? QString::fromStdString(value.asString()) : QString();
}

int64_t numberOf(const Json::Value& object, const char* key) {
  const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
  if (value.isInt64()) return value.asInt64();
  if (value.isString()) return QString::fromStdString(value.asString()).toLongLong();
  return 0;
}

bool flagOf(const Json::Value& object, const char* key) {
  const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
  if (value.isBool()) return value.asBool();
  if (value.isInt64()) return value.asInt64() != 0;
  return false;
}

// The daemon's code travels as a 64-bit number; the app keeps its low 32 bits.
ServiceStatus statusOf(const Json::Value& reply) {
  const Json::Value& value = reply.isObject() ? reply["status"] : Json::Value::nullSingleton();
  uint64_t code = 0;
  if (value.isInt64()) {
    code = static_cast<uint64_t>(value.asInt64());
  } else if (value.isUInt64()) {
    code = value.asUInt64();
  }
  return static_cast<ServiceStatus>(static_cast<uint32_t>(code & 0xFFFFFFFFu));
}

}  // namespace

ConnectionInfo connectionInfoFromReply(const Json::Value& reply) {
  const Json::Value& connection = reply["connection"];
  const Json::Value& proxy = reply["proxy"];
  ConnectionInfo info;
  info.address = textOf(connection, "address");
  info.username = textOf(connection, "username");
  info.port = numberOf(connection, "port");
  info.is_tolv_account =
      connection.isObject() && connection["account_type"].isString() && connection["account_type"].asString() == "tolv";
  info.backup_role = static_cast<BackupRole>(numberOf(connection, "backup_role"));
  info.is_auth_fork =
      connection.isObject() && connection["is_auth_fork"].isString() && connection["is_auth_fork"].asString() == "1";
  info.proxy.use_proxy = flagOf(proxy, "use_proxy");
  info.proxy.use_sys_proxy = flagOf(proxy, "use_sys_proxy");
  info.proxy.active_auth = flagOf(proxy, "active_auth");
  info.proxy.domain = textOf(proxy, "domain");
  info.proxy.host = textOf(proxy, "host");
  info.proxy.proxy_ip = textOf(proxy, "proxy_ip");
  info.proxy.proxy_port = numberOf(proxy, "proxy_port");
  info.proxy.proxy_username = textOf(proxy, "proxy_username");
  info.proxy.proxy_password = textOf(proxy, "proxy_password");
  return info;
}

GetStatusWorker::GetStatusWorker(QObject* parent) : QObject(parent) {
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &GetStatusWorker::slotQueryServiceDone);
  connect(hub, &GlobalConnecter::sigQueryServiceFailed, this, [this] { outstanding_.store(false); });
  connect(this, &GetStatusWorker::sigQueryService, hub, &GlobalConnecter::sigQueryService);
  connect(this, &GetStatusWorker::sigNotifyStatusChange, hub, &GlobalConnecter::sigNotifyStatusChange);
}

GetStatusWorker::~GetStatusWorker() { delete timer_; }

void GetStatusWorker::start() {
  if (timer_ == nullptr) {
    timer_ = new QTimer();
    connect(timer_, &QTimer::timeout, this, &GetStatusWorker::slotQueryServiceStatus);
  }
  if (!timer_->isActive()) timer_->start(1000);
}

void GetStatusWorker::stop() {
  if (timer_ != nullptr && timer_->isActive()) timer_->stop();
}

bool GetStatusWorker::isRunning() const { return timer_ != nullptr && timer_->isActive(); }

void GetStatusWorker::slotQueryServiceStatus() {
  if (outstanding_.exchange(true)) return;
  Json::Value request;
  request["action"] = "get_status";
  request["log_id"] = Json::UInt64(ServiceStatusManager::getInstance().getCurrentLogId());
  emit sigQueryService(this, request);
}

void GetStatusWorker::slotQueryServiceDone(const QObject* sender, Json::Value reply) {
  if (sender != this) return;
  outstanding_.store(false);
  ServiceStatusManager& store = ServiceStatusManager::getInstance();
  ServiceStatus previous = 0;
  Json::Value previousContent;
  store.getServiceStatus(previous, previousContent);
  const ServiceStatus current = statusOf(reply);
  const Json::Value content = reply.isMember("content") ? reply["content"] : Json::Value();
  store.setServiceStatus(current, content);
  if (reply.isMember("connection")) store.setConnectionInfo(connectionInfoFromReply(reply));
  emit sigNotifyStatusChange(previous, current, content);
}

}  // namespace korvi::ui
