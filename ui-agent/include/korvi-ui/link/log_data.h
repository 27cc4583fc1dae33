// One activity-log record as the desktop app holds it, from one element of the status's "logs".
#pragma once

#include <cstdint>

#include <json/value.h>

namespace KorviUi {

struct LogData {
  uint64_t id = 0;      // the daemon's log id; records are ordered by it
  uint64_t time = 0;    // Unix seconds
  int32_t type = 1000;  // the daemon's log type; 1000 until set
  Json::Value body;     // the log's arguments, whole
};

}  // namespace KorviUi
