#include <korvi-ui/link/get_status_worker.h>

#include <QtCore/QTimer>

#include <korvi-ui/link/connection_reply.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_status_manager.h>

namespace korvi::ui {

namespace {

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

GetStatusWorker::GetStatusWorker(QObject* parent) : QObject(parent) {
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  connect(hub, &GlobalConnecter::sigQueryServiceDone, this, &GetStatusWorker::slotQueryServiceDone);
  connect(hub, &GlobalConnecter::sigQueryServiceFailed, this, [this](const QObject* sender) {
    if (sender == this) outstanding_.store(false);
  });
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
  if (reply.isMember("connection")) {
    // The whole record is replaced; the trust choice is the sign-in's, which a status never carries.
    ConnectionInfo info = connectionInfoFromReply(reply);
    info.ssl_allow_untrust = false;
    store.setConnectionInfo(info);
  }
  emit sigNotifyStatusChange(previous, current, content);
}

}  // namespace korvi::ui
