#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi-daemon/service/notification_helper.h>

#include "../test_support/daemon_state.h"
#include "../test_support/log_capture.h"

namespace {

class NotificationHelperTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    helper().init(nullptr);
    helper().setSender([this](const Json::Value& request) {
      requests_.push_back(request);
      return accept_;
    });
  }
  void TearDown() override {
    helper().setSender({});
    helper().init(nullptr);
    DaemonStateTest::TearDown();
  }
  static NotificationHelper& helper() { return NotificationHelper::getInstance(); }

  std::vector<Json::Value> requests_;
  bool accept_ = true;
};

TEST_F(NotificationHelperTest, TypeNotificationsGetTheirActionAndRunningIds) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"notification"});
  const int types[] = {6, 7, 10, 11, 12, 13};
  for (int type : types) helper().pushTypeNotification(NotificationType(type));
  const auto pending = helper().pendingForTesting();
  ASSERT_EQ(pending.size(), 5u);
  const int actions[] = {3, 3, 4, 5, 6};
  const bool anyUser[] = {false, false, false, true, true};
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(pending[i].action_type, actions[i]);
    EXPECT_EQ(pending[i].noti_korviuser, anyUser[i]);
  }
  EXPECT_TRUE(log.contains("noti type 13 not support auto generate, need other args"));
}

TEST_F(NotificationHelperTest, DeliveryKeepsTheQueueUntilItSucceeds) {
  helper().handle();
  EXPECT_TRUE(requests_.empty());

  helper().pushTypeNotification(NotificationType(10));
  helper().pushTypeNotification(NotificationType(10));
  accept_ = false;
  helper().handle();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["action"].asString(), "notifications");
  EXPECT_EQ(requests_[0]["notifications"].size(), 2u);
  EXPECT_EQ(helper().pendingForTesting().size(), 2u);
  EXPECT_FALSE(helper().isNotificationTypeSended(NotificationType(10)));

  accept_ = true;
  helper().handle();
  EXPECT_TRUE(helper().pendingForTesting().empty());
  EXPECT_TRUE(helper().isNotificationTypeSended(NotificationType(10)));
}

TEST_F(NotificationHelperTest, ClosedAccountFilterDropsNotificationsForTheAccountOwnerOnly) {
  Cache::KVService::getInstance().set(Cache::KVService::KEY_AUTH_FORK, "1");
  helper().pushTypeNotification(NotificationType(6));
  helper().handle();
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(helper().pendingForTesting().empty());
  EXPECT_TRUE(helper().isNotificationTypeSended(NotificationType(6)));

  helper().pushTypeNotification(NotificationType(6));
  helper().pushTypeNotification(NotificationType(12));
  helper().handle();
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(requests_[0]["notifications"].size(), 1u);
  EXPECT_EQ(requests_[0]["notifications"][0]["type"].asInt(), 12);
}

TEST_F(NotificationHelperTest, ThreadDeliversAtOnceEveryTenSecondsAndOnceMoreAtTheEnd) {
  helper().pushTypeNotification(NotificationType(6));
  int sleeps = 0;
  clock_.setSleepHook([&](uint64_t) {
    ++sleeps;
    if (sleeps == 5) helper().pushTypeNotification(NotificationType(7));
    if (sleeps == 12) helper().pushTypeNotification(NotificationType(11));
    if (sleeps == 13) state().setServiceAbort(true, ABORT_REASON_STOPPED);
  });
  helper().run();
  clock_.setSleepHook({});
  ASSERT_EQ(requests_.size(), 3u);  // at 0 s, at 10 s, and the last one
  EXPECT_EQ(requests_[1]["notifications"][0]["type"].asInt(), 7);
  EXPECT_EQ(requests_[2]["notifications"][0]["type"].asInt(), 11);
}

TEST(ParseUidGidTest, IdOutput) {
  struct Case {
    std::string text;
    int uid;
    int gid;
  };
  const Case cases[] = {
      {"uid=501(anna) gid=20(staff) groups=20(staff)", 501, 20},
      {"gid=20(staff)", -1, 20},
      {"uid=99999999999 gid=1", -1, -1},
      {"", -1, -1},
  };
  for (const Case& c : cases) {
    int uid = -1;
    int gid = -1;
    parseUIDGID(c.text, uid, gid);
    EXPECT_EQ(uid, c.uid) << c.text;
    EXPECT_EQ(gid, c.gid) << c.text;
  }
}

}  // namespace
