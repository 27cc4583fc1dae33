#include <tolvkit/records/last_commit_info.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

namespace tolvkit {

namespace {

StreamCommitSuspendInfo streamInfoFromJson(const Json::Value& json) {
  StreamCommitSuspendInfo info;
  info.streamId = fmt::get_uint_member(json, "stream_id");
  info.commitId = fmt::get_uint64_member(json, "commit_id");
  if (fmt::is_member(json, "suspend_info")) {
    info.suspendInfo = StreamSuspendInfo(fmt::get_obj_member(json, "suspend_info"));
  }
  return info;
}

}  // namespace

Json::Value LastCommitInfo::toJson(const LastCommitInfo& info) {
  Json::Value json(Json::objectValue);
  if (!info.suspendInfo.token.empty()) json["suspend_info"] = info.suspendInfo.toJson();
  Json::Value streams(Json::arrayValue);
  for (const StreamCommitSuspendInfo& stream : info.streamInfos) {
    Json::Value item(Json::objectValue);
    item["stream_id"] = Json::UInt(stream.streamId);
    item["commit_id"] = Json::UInt64(stream.commitId);
    if (!stream.suspendInfo.token.empty()) item["suspend_info"] = stream.suspendInfo.toJson();
    streams.append(item);
  }
  json["stream_infos"] = streams;
  return json;
}

LastCommitInfo LastCommitInfo::fromJson(const Json::Value& json) {
  Json::Value streams;
  LastCommitInfo info;
  if (json.isArray()) {
    streams = json;
  } else if (json.isObject()) {
    if (fmt::is_member(json, "suspend_info")) {
      info.suspendInfo = GlobalSuspendInfo(fmt::get_obj_member(json, "suspend_info"));
    }
    streams = fmt::get_array_member(json, "stream_infos");
  } else {
    TOLV_THROW(exception::InvalidArgument, "param[%s] invalid type", fmt::to_string(json).c_str());
  }
  for (const Json::Value& stream : streams) info.streamInfos.push_back(streamInfoFromJson(stream));
  return info;
}

std::string LastCommitInfo::serialize(const LastCommitInfo& info) { return fmt::to_string(toJson(info)); }

LastCommitInfo LastCommitInfo::deserialize(const std::string& text) { return fromJson(fmt::to_json(text)); }

}  // namespace tolvkit
