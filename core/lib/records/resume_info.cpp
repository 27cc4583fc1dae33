#include <tolvkit/records/resume_info.h>

#include <tolvkit/fmt/json.h>

namespace tolvkit {

ResumeInfo::ResumeInfo(const Json::Value& json)
    : isResume(fmt::get_bool_member(json, "is_resume")), commandId(fmt::get_uint64_member(json, "command_id")) {}

Json::Value ResumeInfo::json() const {
  Json::Value json(Json::objectValue);
  json["is_resume"] = isResume;
  json["command_id"] = Json::UInt64(commandId);
  return json;
}

const char* ResumeInfo::c_str() const {
  text_ = fmt::to_string(json());
  return text_.c_str();
}

}  // namespace tolvkit
