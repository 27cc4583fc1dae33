// Where each stream of a session stood at its last commit, kept between sessions.
//
// JSON form: {"suspend_info": {...} (only with a non-empty token),
//             "stream_infos": [{"stream_id", "commit_id", "suspend_info" (only with a
//                               non-empty token)}, ...]}.
// Older writers stored just the "stream_infos" array; it is still read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/records/suspend_info.h>

namespace tolvkit {

struct StreamCommitSuspendInfo {
  uint32_t streamId = 0;
  uint64_t commitId = 0;
  StreamSuspendInfo suspendInfo;
};

struct LastCommitInfo {
  GlobalSuspendInfo suspendInfo;
  std::vector<StreamCommitSuspendInfo> streamInfos;

  static Json::Value toJson(const LastCommitInfo& info);
  // Neither array nor object raises InvalidArgument "param[...] invalid type"; missing
  // required members raise InvalidArgument.
  static LastCommitInfo fromJson(const Json::Value& json);
  static std::string serialize(const LastCommitInfo& info);
  static LastCommitInfo deserialize(const std::string& text);
};

}  // namespace tolvkit
