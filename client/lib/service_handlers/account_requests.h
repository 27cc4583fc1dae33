// What the account handlers (registration, sign-in, site lookup) share.
#pragma once

#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>

namespace account_requests {

// Sends of one service call before its failure counts.
inline constexpr int kTries = 10;
// The credential-store key of the account's signing key.
inline constexpr const char* kPrivateKey = "private_key";

// Whether the daemon holds a connection: its credentials then must survive a failed request.
inline bool isConnected() {
  ConnectionInfo info;
  Korvi::Http::ProxyInfo proxy;
  return ConnectionManager::getInstance()->getConnectionInfo(info, proxy) == 0;
}

}  // namespace account_requests
