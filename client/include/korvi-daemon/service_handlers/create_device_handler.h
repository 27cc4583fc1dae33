// "create_device": registers this Mac as a device of the signed-in account, stores the connection
// and starts the connected daemon's periodic work. Sent by the desktop app after sign-in and by the
// mass-deployment tool (credentials, or an auth token for an auth fork). Runs on the main thread and
// blocks it for the service calls (up to ten sends each).
#pragma once

#include <cstdint>
#include <string>

#include <korvi-daemon/state/service_handler.h>

struct ConnectionInfo;

class ServiceCreateDeviceHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // 0 when the device is registered and connected. Otherwise -1 with {"error": {"code": C}} ("base_url"
  // beside it for 17 and 18), status 0x1003 and the credentials this request wrote forgotten; a
  // device that was connected keeps the credentials and zone it had. "account_type" is answered as
  // soon as the service named it.
  int handle(const Json::Value& request, Json::Value& reply) override;

  // When the registration fingerprint (setting "connection") names another login user, zone, device
  // or subscription than `newConnection` with the stored zone and subscription: deletes the daemon's
  // snapshots and their rows, the dedup repository, the cache volume, the cache table and the
  // cache-volume settings, then writes the new fingerprint. A first registration only writes it; an
  // identical one changes nothing. 0, or -1 after logging the step that failed.
  int clearSnapshot(const ConnectionInfo& newConnection);
};

// Makes a new key pair and has the service fork the account's authorisation to it (the held
// connection signs the call): the answered token becomes setting "id", the new private key the
// credential "private_key". 0, or -1 after logging.
int authForkForMassDeploy(uint64_t deviceId, const std::string& agentToken);

// Keeps what lies between the PEM begin and end marker lines of an RSA private key (from the start /
// to the end where a marker is missing); nothing else changes.
void trimPrivateKey(std::string& key);

// Rewrites the stored device row's name, address and OS version; failures are logged only.
void updateDeviceInfo(const std::string& computerName, const std::string& ipAddress, const std::string& osVersion);
