/*
 * Keeps the latest service status with its JSON content, the connection record and the current log
 * id in one process-wide store. The getters and setters copy values under one mutex, so a reader
 * on another thread gets a status together with the content set with it.
 */
#include <korvi-ui/link/service_status_manager.h>

#include <QtCore/QMutexLocker>

namespace korvi::ui {

ServiceStatusManager& ServiceStatusManager::getInstance() {
  static ServiceStatusManager store;
  return store;
}

void ServiceStatusManager::getServiceStatus(ServiceStatus& status, Json::Value& content) const {
  QMutexLocker lock(&mutex_);
  status = status_;
  content = content_;
}

void ServiceStatusManager::setServiceStatus(ServiceStatus status, const Json::Value& content) {
  QMutexLocker lock(&mutex_);
  status_ = status;
  content_ = content;
}

int ServiceStatusManager::getConnectionInfo(ConnectionInfo& out) const {
  QMutexLocker lock(&mutex_);
  if (!connectionValid_) return -1;
  out = connection_;
  return 0;
}

void ServiceStatusManager::setConnectionInfo(const ConnectionInfo& in) {
  QMutexLocker lock(&mutex_);
  connection_ = in;
  connectionValid_ = true;
}

// The old record stays in connection_, hidden by the flag, and with the log id at 0 the next poll
// asks from the start.
void ServiceStatusManager::clearConnectionInfo() {
  QMutexLocker lock(&mutex_);
  connectionValid_ = false;
  currentLogId_ = 0;
}

void ServiceStatusManager::setCurrentLogId(uint64_t id) {
  QMutexLocker lock(&mutex_);
  currentLogId_ = id;
}

uint64_t ServiceStatusManager::getCurrentLogId() const {
  QMutexLocker lock(&mutex_);
  return currentLogId_;
}

}  // namespace korvi::ui
