// The address and credential of the cloud notification channel (NATS).
#pragma once

#include <cstdint>
#include <string>

namespace Notify {

// The subscriber identity of the agent.
struct RoleAgent {
  RoleAgent(uint64_t userId, uint64_t deviceId) : userId(userId), deviceId(deviceId) {}
  uint64_t userId;
  uint64_t deviceId;
};

// "nats://", then the token and "@" when the token is not empty, then the host ("localhost"
// when empty), then ":" and the port in decimal when the port is above 0.
std::string CreateUrl(std::string host, int port, std::string token);

// The channel credential: base64 of the compact JSON of a signed GET of
// "/agent-backup/v1/notify/auth" on `host` (X-Device-Id signed; X-Korvi-Date in milliseconds,
// the session token as "x-korvi-authorization" or as the cookie "id=...", "scope-introspect",
// X-Korvi-Sign-Headers and X-Korvi-Signature added after signing). A fresh date each call.
// A private key the signing layer cannot read raises its InvalidArgument.
std::string CreateAuthToken(const std::string& sessionToken, const std::string& privateKey, unsigned long long deviceId,
                            const std::string& host, bool tokenInHeader, bool introspect);

}  // namespace Notify
