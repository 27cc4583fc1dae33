#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/utility/json_text.h>

#include <korvi-daemon/testing/alert_relay_recorder.h>
#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/log_capture.h>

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

TEST_F(NotificationHelperTest, RequestTooLargeForOneArgumentGoesOutInParts) {
  for (int i = 0; i < 5; ++i) {
    Notification n;
    n.type = NotificationType(7);
    n.data["detail"] = std::string(50 * 1024, 'a' + i);
    helper().pushNotification(n);
  }
  helper().handle();
  ASSERT_GT(requests_.size(), 1u);
  std::vector<int64_t> ids;
  for (const Json::Value& request : requests_) {
    EXPECT_LE(Helper::toJsonString(request).size(), 120u * 1024);
    EXPECT_EQ(request["action"].asString(), "notifications");
    for (const Json::Value& n : request["notifications"]) ids.push_back(n["id"].asInt64());
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(helper().pendingForTesting().empty());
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

namespace {

// A system root whose console and alert-relay are the test's: the relay is a recorder that writes
// its arguments, ids, groups and open descriptors above 2 to "<root>/relay.out".
class NotificationLaunchTest : public korvi::testing::DaemonStateTest {
 protected:
  NotificationLaunchTest() : DaemonStateTest(false) {}
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // starting the relay as another user
    DaemonStateTest::SetUp();
    recorder_ = std::make_unique<korvi::testing::AlertRelayRecorder>(root_.path());
    NotificationHelper::getInstance().init(nullptr);
    NotificationHelper::getInstance().setSender({});
  }
  void TearDown() override {
    if (!tolvkit::testing::missing(tolvkit::testing::Need::kRoot).empty()) return;  // skipped before SetUp's work
    NotificationHelper::getInstance().init(nullptr);
    DaemonStateTest::TearDown();
  }
  std::string console() const { return recorder_->console(); }
  std::string output() const { return recorder_->output(); }

  // The recorder's report, once it wrote one (the relay is not waited for).
  Json::Value relayReport() const { return recorder_->report(); }

  tolvkit::testing::TempDir root_;
  tolvkit::testing::ScopedEnv platformRoot_{"KORVI_PLATFORM_ROOT", root_.path()};
  std::unique_ptr<korvi::testing::AlertRelayRecorder> recorder_;
};

TEST_F(NotificationLaunchTest, RootConsoleKeepsTheQueue) {
  const korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"notification"});
  NotificationHelper::getInstance().pushTypeNotification(NotificationType(6));
  NotificationHelper::getInstance().handle();
  EXPECT_EQ(NotificationHelper::getInstance().pendingForTesting().size(), 1u);
  EXPECT_TRUE(log.contains("user not login\n"));
  EXPECT_TRUE(log.contains("launch ui failed\n"));
  EXPECT_FALSE(std::filesystem::exists(output()));
}

TEST_F(NotificationLaunchTest, RelayRunsAsTheConsoleUserWithTheRequestOnly) {
  ASSERT_EQ(::chown(console().c_str(), 65534, 65534), 0);     // nobody
  const int inherited = ::open(console().c_str(), O_RDONLY);  // not close-on-exec: must not reach the relay
  ASSERT_GE(inherited, 0);
  NotificationHelper::getInstance().pushTypeNotification(NotificationType(6));
  NotificationHelper::getInstance().pushTypeNotification(NotificationType(11));
  NotificationHelper::getInstance().handle();
  ::close(inherited);
  EXPECT_TRUE(NotificationHelper::getInstance().pendingForTesting().empty());
  EXPECT_TRUE(NotificationHelper::getInstance().isNotificationTypeSended(NotificationType(11)));

  const Json::Value report = relayReport();
  ASSERT_EQ(report["args"].size(), 1u);
  const Json::Value request = korvi::testing::jsonOf(report["args"][0].asString());
  EXPECT_EQ(request["action"].asString(), "notifications");
  EXPECT_TRUE(request.isMember("site_path"));
  ASSERT_EQ(request["notifications"].size(), 2u);
  EXPECT_EQ(request["notifications"][0]["id"].asInt(), 1);
  EXPECT_EQ(request["notifications"][1]["type"].asInt(), 11);
  EXPECT_EQ(report["ids"][0].asString(), "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(report["ids"][1].asString(), "Gid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(report["ids"][2].asString(), "Groups:\t65534");
  EXPECT_EQ(report["fds"].size(), 0u);
}

TEST_F(NotificationLaunchTest, MissingRelayKeepsTheQueue) {
  const korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"notification"});
  ASSERT_EQ(::chown(console().c_str(), 65534, 65534), 0);
  std::filesystem::remove_all(root_.path() + "/Applications");
  NotificationHelper::getInstance().pushTypeNotification(NotificationType(12));
  NotificationHelper::getInstance().handle();
  EXPECT_EQ(NotificationHelper::getInstance().pendingForTesting().size(), 1u);
  EXPECT_TRUE(log.contains("execv failed(2)\n"));
  EXPECT_FALSE(NotificationHelper::getInstance().isNotificationTypeSended(NotificationType(12)));
}

}  // namespace
