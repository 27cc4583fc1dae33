// Whether a backup command resumes an earlier one. JSON form {"is_resume", "command_id"}.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include <tolvkit/records/unset.h>

namespace tolvkit {

class ResumeInfo {
 public:
  bool isResume = false;
  uint64_t commandId = UNSET_ID;

  ResumeInfo() = default;
  // Both members are required (InvalidArgument otherwise).
  explicit ResumeInfo(const Json::Value& json);

  Json::Value json() const;
  // Compact JSON text, valid until the next c_str() on this object or its end.
  const char* c_str() const;

 private:
  mutable std::string text_;
};

}  // namespace tolvkit
