// One message for the user, as the daemon hands it to the notification programs and the desktop
// app reads it back.
#pragma once

#include <cstdint>

#include <json/value.h>

// The kind of a user notification; its values and texts belong to the notification service and the
// desktop string table, which complete this declaration.
enum NotificationType : int32_t;

struct Notification {
  int64_t id = -1;
  NotificationType type = NotificationType{0};
  Json::Value data;
  int32_t action_type = 0;  // what a click does, for the notification programs
  bool noti_korviuser = false;

  void clear();
  // {"id", "type", "data", "action_type", "noti_korviuser" (0 or 1)}.
  Json::Value toJson() const;
  // Clears, then reads all five keys: a missing one reads as 0, null or false (so a missing "id"
  // gives 0). A member of the wrong JSON type raises the JSON library's conversion error.
  void fromJson(const Json::Value& value);
};
