#include <tolvkit/records/suspend_info.h>

#include <tolvkit/fmt/json.h>

namespace tolvkit {

GlobalSuspendInfo::GlobalSuspendInfo(const Json::Value& json)
    : token(fmt::get_str_member(json, "token")),
      sessionId(fmt::get_uint64_member(json, "session_id")),
      dataKeyId(fmt::get_uint64_member(json, "data_key_id")) {}

Json::Value GlobalSuspendInfo::toJson() const {
  Json::Value json(Json::objectValue);
  json["token"] = token;
  json["session_id"] = Json::UInt64(sessionId);
  json["data_key_id"] = Json::UInt64(dataKeyId);
  return json;
}

std::string GlobalSuspendInfo::str() const { return fmt::to_string(toJson()); }

StreamSuspendInfo::StreamSuspendInfo(const Json::Value& json)
    : token(fmt::get_str_member(json, "token")),
      commandId(fmt::get_uint64_member(json, "command_id")),
      seqId(fmt::get_uint64_member(json, "seq_id")) {}

Json::Value StreamSuspendInfo::toJson() const {
  Json::Value json(Json::objectValue);
  json["token"] = token;
  json["seq_id"] = Json::UInt64(seqId);
  json["command_id"] = Json::UInt64(commandId);
  return json;
}

std::string StreamSuspendInfo::str() const { return fmt::to_string(toJson()); }

}  // namespace tolvkit
