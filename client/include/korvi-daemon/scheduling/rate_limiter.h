// The upload bandwidth caps of a backup: the service's (the policy's "bandwidth") and the user's
// (the setting "bandwidth"), each a JSON object {"bandwidth_type": 1 limited / else none,
// "bandwidth_rate": megabits per second, "bandwidth_limit_range": bool, "bandwidth_start_time" and
// "bandwidth_end_time": "HH:MM"}, turned into day tables of rate steps and merged so that the
// stricter cap applies at every minute.
//
// Stateless and thread-safe: the settings live in the policy and the settings store, each locked
// inside its own call. Nothing here throws for a bad setting.
#pragma once

#include <vector>

#include <json/value.h>

#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

namespace AgentBackup {

class RateLimiter {
 public:
  // A table starts at minute 0, its minutes strictly increase; rates are bytes per second or
  // tolvkit::RateLimiter::UNLIMIT_RATE.
  using DayTable = std::vector<tolvkit::TimeRate>;

  // The bandwidth object of the policy of the running or next waiting backup task, else of the
  // held policy; {"bandwidth_type": 0} when there is none or it is unusable.
  static Json::Value getServerTimeRate();
  // The stored user setting, or the default (no limit, 20 Mb/s from 07:00 to 23:00 ready).
  static Json::Value getClientTimeRate();
  // Stores `setting` as compact text, unchecked: 0, or -1 when the write failed (the stored
  // setting is then the earlier one).
  static int setClientTimeRate(const Json::Value& setting);

  static DayTable convertToTimeRate(const Json::Value& setting);
  static DayTable mergeTimeRate(const Json::Value& server, const Json::Value& user);
  static DayTable getMergedTimeRate();

  // "HH:MM" as a minute of the day; anything malformed (length, digits, sign) reads as 0.
  static int parseMinuteOfDay(const std::string& text);
  // "bandwidth_rate" Mb/s as bytes per second; zero, negative, non-numeric or too large for 64
  // bits means no limit (logged).
  static int64_t limitedRate(const Json::Value& setting);
};

}  // namespace AgentBackup
