// "get_status": the daemon's state as the desktop app polls it.
#pragma once

#include <korvi-daemon/state/service_handler.h>

// Reads the state manager, the log database, the connection holder and the settings store, each
// under its own lock for one call, so the reply is not one consistent snapshot. Changes nothing.
class ServiceGetStatusHandler : public ServiceHandler {
 public:
  ServiceHandler* clone() const override;
  // Reply: "status" and "content" (the service slot's data plus "last_backup_result", "connected",
  // "transfer"."progress" while a backup or restore runs, "logs" newer than the request's "log_id",
  // "next_backup_time" with its offset or else "schedule_type", "billing" when held) and
  // "connection". A "log_id" that is not an unsigned integer raises the JSON library's error; a
  // failed log read only leaves "logs" out. Returns 0.
  int handle(const Json::Value& request, Json::Value& reply) override;
  // The answer handle() gives, kept from an earlier request while every part it is made of reads
  // the same (the state, the connection and settings it shows, the same kept activity rows); an
  // answer whose logs could not be read is not kept. Thread-safe.
  std::shared_ptr<const WrittenAnswer> keptAnswer(const Json::Value& request, bool withheld) override;

  // Adds "connection": the held connection's account and proxy settings (empty values without one),
  // "address" and "is_auth_fork" (the setting's text; "0" when it cannot be read). Returns 0.
  static int getConnection(Json::Value& reply);
};
