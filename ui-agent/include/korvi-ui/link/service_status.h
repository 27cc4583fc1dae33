// The records in which the desktop app carries the daemon's state between its threads: the status
// code and the connection settings as the app reads them from the daemon's replies. Plain values,
// copied across threads; they are the app's own, apart from the daemon's records of the same names.
#pragma once

#include <cstdint>

#include <json/value.h>

#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace korvi::ui {

// The daemon's 32-bit status code; the app compares its group (code & 0xF000).
using ServiceStatus = int32_t;

// The role the service gave the user: 3 shows the web console and the recovery portal.
using BackupRole = int32_t;

struct ProxyInfo {
  bool use_proxy = false;
  bool use_sys_proxy = false;
  QString proxy_ip;
  int64_t proxy_port = 0;
  QString proxy_username;
  QString proxy_password;
  QString host;
  QString domain;
  bool active_auth = false;

  void clear() { *this = ProxyInfo(); }
};

struct ConnectionInfo {
  QString address;
  int64_t port = 0;
  QString username;
  ProxyInfo proxy;
  bool ssl_allow_untrust = false;
  bool is_tolv_account = false;
  bool is_auth_fork = false;
  BackupRole backup_role = 0;

  void clear() { *this = ConnectionInfo(); }
};

}  // namespace korvi::ui

Q_DECLARE_METATYPE(korvi::ui::ConnectionInfo)
// Requests, replies and status JSON cross threads as copies in queued signals.
Q_DECLARE_METATYPE(Json::Value)
