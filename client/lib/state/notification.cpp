#include <korvi-daemon/state/notification.h>

void Notification::clear() { *this = Notification(); }

Json::Value Notification::toJson() const {
  Json::Value value(Json::objectValue);
  value["id"] = Json::Int64(id);
  value["type"] = static_cast<int32_t>(type);
  value["data"] = data;
  value["action_type"] = action_type;
  value["noti_korviuser"] = noti_korviuser ? 1 : 0;
  return value;
}

void Notification::fromJson(const Json::Value& value) {
  clear();
  id = value["id"].asInt64();
  type = static_cast<NotificationType>(value["type"].asInt());
  data = value["data"];
  action_type = value["action_type"].asInt();
  noti_korviuser = value["noti_korviuser"].asBool();
}
