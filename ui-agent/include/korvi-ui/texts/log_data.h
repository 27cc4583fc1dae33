// One activity-log record as the desktop app holds it, from one element of the daemon's status reply
// ("content"."logs"): its id, time, log type (a Korvi::LogType value) and body of values. A plain value.
#pragma once

#include <json/value.h>

#include <cstdint>

// In the app's namespace: the daemon's stored record of the same name differs, and the app links the daemon's library.
namespace korvi::ui {

struct LogData {
  uint64_t id = 0;
  uint64_t time = 0;  // Unix seconds
  int32_t type = 1000;
  Json::Value body;
};

}  // namespace korvi::ui
