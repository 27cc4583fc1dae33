// The local requests that act on backups and bandwidth: "backup_now", "generate_service_event",
// "system_resume", "update_tray_menu", "get_bandwidth_control" and "set_bandwidth_control". Each
// returns 0 and writes no error: what they change lives in the data manager, the event lists and
// the settings store, each guarding its own state. They run on the main thread.
#pragma once

#include <korvi-daemon/state/service_handler.h>

// Queues a manual backup of the held policy. After a connection it first waits, at most about 10 s,
// for the policy update ("wait for update policy finished" once a second), then queues anyway: the
// backup/restore worker holds the task until the task settings are in line. A stop during the wait
// queues nothing; no held policy is logged and queues nothing.
class ServiceBackupNowHandler : public ServiceHandler {
 public:
  static constexpr int kPolicyWaitSeconds = 10;
  ServiceHandler* clone() const override;
  int handle(const Json::Value& request, Json::Value& reply) override;
};

// Queues an asynchronous event of the request's "type", "unique" and "content" and wakes a worker;
// "event_id" is its id, 0 when a listed unique event of that type refused it.
class ServiceGenerateEventHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  int handle(const Json::Value& request, Json::Value& reply) override;
};

// After the Mac wakes: queues the scheduled backup missed meanwhile.
class ServiceSystemResumeHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  int handle(const Json::Value& request, Json::Value& reply) override;
};

// Asks for a refresh of the account information unless one is less than 12 hours old.
class ServiceUpdateBillingTrayHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  int handle(const Json::Value& request, Json::Value& reply) override;
};

// "server_config" and "client_config": the service's and the user's bandwidth settings.
class ServiceGetBandwidthControlHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  int handle(const Json::Value& request, Json::Value& reply) override;
};

// Stores the request's "bandwidth" as the user's setting, unchecked. A failed store answers
// {"error": {"code": CLIENT_ERROR_LOCAL_SETUP}} and returns -1.
class ServiceSetBandwidthControlHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  int handle(const Json::Value& request, Json::Value& reply) override;
};
