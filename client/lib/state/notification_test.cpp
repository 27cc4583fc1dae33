#include <korvi-daemon/state/notification.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/utility/json_text.h>

namespace {

TEST(NotificationTest, MissingKeysReadAsZeroNullOrFalse) {
  Notification notification;
  notification.id = 12;
  notification.data = "old";
  notification.action_type = 3;
  notification.fromJson(Helper::fromJsonString(R"({"type":10,"noti_korviuser":1})"));
  EXPECT_EQ(notification.id, 0);
  EXPECT_EQ(static_cast<int32_t>(notification.type), 10);
  EXPECT_TRUE(notification.data.isNull());
  EXPECT_EQ(notification.action_type, 0);
  EXPECT_TRUE(notification.noti_korviuser);
  EXPECT_EQ(Helper::toJsonString(notification.toJson()),
            R"({"action_type":0,"data":null,"id":0,"noti_korviuser":1,"type":10})");

  notification.clear();
  EXPECT_EQ(Helper::toJsonString(notification.toJson()),
            R"({"action_type":0,"data":null,"id":-1,"noti_korviuser":0,"type":0})");
}

TEST(NotificationTest, TheFlagReadsBooleansAndNumbersAndAWrongTypeRaises) {
  const std::vector<std::pair<std::string, bool>> flags = {{"true", true}, {"false", false}, {"0", false}, {"1", true}};
  for (const auto& [text, expected] : flags) {
    Notification notification;
    notification.fromJson(Helper::fromJsonString(R"({"id":-7,"type":6,"data":{"status":3},"action_type":3,)"
                                                 R"("noti_korviuser":)" +
                                                 text + "}"));
    EXPECT_EQ(notification.noti_korviuser, expected) << text;
    EXPECT_EQ(notification.id, -7);
    EXPECT_EQ(notification.data["status"], 3);
    EXPECT_EQ(notification.toJson()["noti_korviuser"], expected ? 1 : 0);
  }
  for (const char* text : {R"({"id":"seven"})", R"({"type":[6]})", R"({"noti_korviuser":{}})"}) {
    Notification notification;
    EXPECT_THROW(notification.fromJson(Helper::fromJsonString(text)), Json::Exception) << text;
  }
}

}  // namespace
