// A project record of the quota service.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace tolvkit {

struct ProjectInfo {
  std::string accountId;   // "account_id"
  std::string id;          // "id"
  Json::Value metadata;    // "metadata", whole; null when the reply has none
  std::string product;     // "product"
  uint64_t quota = 0;      // "quota"
  uint64_t usedBytes = 0;  // "used_bytes"
};

}  // namespace tolvkit
