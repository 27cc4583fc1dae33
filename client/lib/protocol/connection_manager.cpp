/*
 * Holds the process's current connection and its proxy settings behind one mutex, so that a reader
 * gets both from the same write or, without a connection, nothing.
 */
#include <korvi-daemon/protocol/connection_manager.h>

ConnectionManager* ConnectionManager::getInstance() {
  static ConnectionManager instance;
  return &instance;
}

int ConnectionManager::getConnectionInfo(ConnectionInfo& info, Korvi::Http::ProxyInfo& proxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connected_) return -1;
  info = info_;
  proxy = proxy_;
  return 0;
}

std::optional<ConnectionInfo> ConnectionManager::heldConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connected_) return std::nullopt;
  return info_;
}

void ConnectionManager::setConnectionInfo(const ConnectionInfo& info, const Korvi::Http::ProxyInfo& proxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = info;
  proxy_ = proxy;
  connected_ = true;
}

bool ConnectionManager::updateBackupRole(uint64_t deviceId, const std::string& mainAccountId, int32_t role) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The role applies only to the same device and account; an answer that arrives after a switch is
  // refused.
  if (!connected_ || info_.device_id != deviceId || info_.main_account_id != mainAccountId) return false;
  info_.backup_role = role;
  return true;
}

void ConnectionManager::clearConnectionInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the flag is reset: the old record stays in memory, unreadable until the next set.
  connected_ = false;
}
