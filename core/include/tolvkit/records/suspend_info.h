// What the service hands out to resume a suspended session: one record for the
// session as a whole and one per stream. The token travels back to the service
// unchanged; an empty token means there is nothing to resume.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include <tolvkit/records/unset.h>

namespace tolvkit {

// JSON form {"token", "session_id", "data_key_id"}.
struct GlobalSuspendInfo {
  std::string token;
  uint64_t sessionId = UNSET_ID;
  uint64_t dataKeyId = UNSET_ID;

  GlobalSuspendInfo() = default;
  // All three members are required (InvalidArgument otherwise).
  explicit GlobalSuspendInfo(const Json::Value& json);

  Json::Value toJson() const;
  // Compact JSON text.
  std::string str() const;
};

// JSON form {"token", "seq_id", "command_id"}.
struct StreamSuspendInfo {
  std::string token;
  uint64_t commandId = UNSET_ID;
  uint64_t seqId = UNSET_ID;

  StreamSuspendInfo() = default;
  // All three members are required (InvalidArgument otherwise).
  explicit StreamSuspendInfo(const Json::Value& json);

  Json::Value toJson() const;
  // Compact JSON text.
  std::string str() const;
};

}  // namespace tolvkit
