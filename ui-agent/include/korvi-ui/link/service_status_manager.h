// The desktop app's status store: the daemon's last status code and status JSON, the connection
// record and the highest activity-log id taken over. One process-wide instance, made on first use.
// Thread-safe: every operation holds one mutex for its whole run; values are copied in and out.
#pragma once

#include <cstdint>

#include <json/value.h>

#include <QtCore/QMutex>

#include <korvi-ui/link/service_status.h>

namespace korvi::ui {

class ServiceStatusManager {
 public:
  static ServiceStatusManager& getInstance();

  void getServiceStatus(ServiceStatus& status, Json::Value& content) const;
  void setServiceStatus(ServiceStatus status, const Json::Value& content);
  // -1 with `out` untouched while no record is valid; else 0 with `out` filled.
  int getConnectionInfo(ConnectionInfo& out) const;
  // Replaces the record and makes it valid.
  void setConnectionInfo(const ConnectionInfo& in);
  // The record is no longer handed out, and the next poll asks for the newest logs again.
  void clearConnectionInfo();
  void setCurrentLogId(uint64_t id);
  uint64_t getCurrentLogId() const;

 private:
  ServiceStatusManager() = default;

  mutable QMutex mutex_;
  ServiceStatus status_ = 0;
  Json::Value content_;
  ConnectionInfo connection_;
  bool connectionValid_ = false;
  uint64_t currentLogId_ = 0;
};

}  // namespace korvi::ui
