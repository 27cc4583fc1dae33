// The daemon's one connection to a cloud account and device, and the process-wide holder that
// hands out copies of it with the proxy settings to use.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <korvi-daemon/protocol/http_types.h>

// One row of the connection table, in memory. Copies are deep.
struct ConnectionInfo {
  uint64_t device_id = 0;  // meaningful only once assigned
  std::string token;       // the agent token; empty means none is sent
  std::string username;
  std::string main_account_id;
  std::string account_type;
  std::string login_user;
  std::string email;
  int32_t backup_role = 0;  // meaningful only once assigned
};

// Thread-safe: every operation holds the manager's own mutex for its whole duration and takes no
// other lock, so it is a leaf in any lock order. Readers get copies, never a half-written record.
class ConnectionManager {
 public:
  // The process's instance, created on first use.
  static ConnectionManager* getInstance();

  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // 0 with both copied out while a connection is held; otherwise -1 and both left untouched.
  int getConnectionInfo(ConnectionInfo& info, Korvi::Http::ProxyInfo& proxy);
  // A copy of the held record, for callers that need no proxy settings; nothing while no connection is held.
  std::optional<ConnectionInfo> heldConnection();
  // Replaces the held record and proxy settings and marks a connection as held.
  void setConnectionInfo(const ConnectionInfo& info, const Korvi::Http::ProxyInfo& proxy);
  // Sets only the held record's backup role, and only while a connection of this device and main
  // account is held (a sign-in since the caller read the record keeps its own); whether it did.
  bool updateBackupRole(uint64_t deviceId, const std::string& mainAccountId, int32_t role);
  // Marks no connection as held; reads fail until the next set.
  void clearConnectionInfo();

 private:
  std::mutex mutex_;
  bool connected_ = false;
  ConnectionInfo info_;
  Korvi::Http::ProxyInfo proxy_;
};
