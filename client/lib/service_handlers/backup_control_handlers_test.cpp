#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/service_handlers/backup_control_handlers.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/platform/peer_credentials.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

class BackupControlTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    dispatcher_.addHandler("backup_now", new ServiceBackupNowHandler);
    dispatcher_.addHandler("generate_service_event", new ServiceGenerateEventHandler);
    dispatcher_.addHandler("system_resume", new ServiceSystemResumeHandler);
    dispatcher_.addHandler("update_tray_menu", new ServiceUpdateBillingTrayHandler);
    dispatcher_.addHandler("get_bandwidth_control", new ServiceGetBandwidthControlHandler);
    dispatcher_.addHandler("set_bandwidth_control", new ServiceSetBandwidthControlHandler);
  }

  Json::Value ask(const std::string& request, int expected = 0) {
    Json::Value reply;
    EXPECT_EQ(dispatcher_.handleRequest(Helper::fromJsonString(request), reply, kRoot), expected) << request;
    return reply;
  }
  void holdPolicy() {
    BackupPolicy policy;
    policy.policy_id = 21;
    policy.policy_name = "Daily";
    state().updateBackupPolicy(policy);
  }

  static inline const tolvkit::platform::PeerIdentity kRoot{0, 0, 1};
  ServiceCommandDispatcher dispatcher_;
  korvi::testing::LogCapture log_;
};

TEST_F(BackupControlTest, BackupNowQueuesOneManualBackup) {
  EXPECT_TRUE(ask(R"({"action":"backup_now"})").isNull());
  EXPECT_TRUE(allBackupEvents().empty());
  EXPECT_TRUE(log_.contains("attempt to backup now but get no policy"));

  holdPolicy();
  EXPECT_TRUE(ask(R"({"action":"backup_now"})").isNull());
  EXPECT_TRUE(ask(R"({"action":"backup_now"})").isNull());
  const auto events = allBackupEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trigger_type, SCHEDULE_SETTING_MANUAL);
  EXPECT_EQ(events[0].policy.policy_id, 21u);
}

TEST_F(BackupControlTest, BackupNowWaitsForThePolicyUpdateAtMostTenSeconds) {
  struct Case {
    int guardSetAfter;  // sleeps; 0: never
    int abortAfter;     // sleeps; 0: never
    size_t waits;
    size_t queued;
  };
  const Case cases[] = {{3, 0, 3, 1}, {0, 0, 10, 1}, {0, 2, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.guardSetAfter) + "/" + std::to_string(c.abortAfter));
    korvi::testing::LogCapture log;
    resetState();
    backups().clearAllEvents();
    holdPolicy();
    state().setUpdateTaskEventGuardFinished(false);
    int sleeps = 0;
    clock_.setSleepHook([&](uint64_t) {
      ++sleeps;
      if (sleeps == c.guardSetAfter) state().setUpdateTaskEventGuardFinished(true);
      if (sleeps == c.abortAfter) state().setServiceAbort(true, ABORT_REASON_STOPPED);
    });
    EXPECT_TRUE(ask(R"({"action":"backup_now"})").isNull());
    clock_.setSleepHook({});
    EXPECT_EQ(log.count("wait for update policy finished"), c.waits);
    EXPECT_EQ(allBackupEvents().size(), c.queued);
  }
}

TEST_F(BackupControlTest, GenerateServiceEventAnswersTheQueuedId) {
  const uint64_t first =
      ask(R"({"action":"generate_service_event","type":"health_check","unique":true})")["event_id"].asUInt64();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(ask(R"({"action":"generate_service_event","type":"health_check","unique":true})")["event_id"].asUInt64(),
            0u);
  const uint64_t plain =
      ask(R"({"action":"generate_service_event","type":"x","content":{"k":[1]}})")["event_id"].asUInt64();
  EXPECT_GT(plain, first);
  EXPECT_GT(ask(R"({"action":"generate_service_event","type":"x"})")["event_id"].asUInt64(), plain);
  EXPECT_GT(ask(R"({"action":"generate_service_event"})")["event_id"].asUInt64(), 0u);
  const auto idle = asyncEvents().idleEventsForTesting();
  ASSERT_EQ(idle.size(), 4u);
  EXPECT_TRUE(idle.front().unique);
  EXPECT_EQ(Helper::toJsonString(std::next(idle.begin())->data), R"({"k":[1]})");
  EXPECT_EQ(idle.back().type, "");
}

TEST_F(BackupControlTest, SystemResumeQueuesTheMissedRunAndTrayMenuRefreshesBillingOnce) {
  BackupPolicy policy;
  policy.policy_id = 5;
  policy.schedule_setting_type = SCHEDULE_SETTING_TIME;
  policy.sched_content = R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[2],"start_by":1,)"
                         R"("run_hour":22,"run_min":0}})";
  state().updateBackupPolicy(policy);
  state().setNextBackupTime(1700000000 - 13 * 60 - 20, 0);  // Tuesday 22:00, 13 minutes ago
  EXPECT_TRUE(ask(R"({"action":"system_resume"})").isNull());
  EXPECT_TRUE(log_.contains("ServiceSystemResumeHandler: ResumeNotify "));
  EXPECT_EQ(allBackupEvents().size(), 1u);

  EXPECT_TRUE(ask(R"({"action":"update_tray_menu"})").isNull());
  state().setBillingInfo(Json::Value(Json::objectValue));
  asyncEvents().clearAllEvents();
  EXPECT_TRUE(ask(R"({"action":"update_tray_menu"})").isNull());
  EXPECT_TRUE(asyncTypes().empty());
}

TEST_F(BackupControlTest, BandwidthSettingsRoundTrip) {
  const std::string limited = R"({"bandwidth_end_time":"18:00","bandwidth_limit_range":true,"bandwidth_rate":4,)"
                              R"("bandwidth_start_time":"08:00","bandwidth_type":1})";
  ask(R"({"action":"set_bandwidth_control","bandwidth":)" + limited + "}");
  Json::Value reply = ask(R"({"action":"get_bandwidth_control"})");
  EXPECT_EQ(Helper::toJsonString(reply["client_config"]), limited);
  EXPECT_EQ(Helper::toJsonString(reply["server_config"]), R"({"bandwidth_type":0})");

  ask(R"({"action":"set_bandwidth_control","bandwidth":{"bandwidth_rate":4}})");
  EXPECT_EQ(setting(Cache::KVService::KEY_BANDWIDTH), R"({"bandwidth_rate":4})");
  reply = ask(R"({"action":"get_bandwidth_control"})");
  EXPECT_EQ(reply["client_config"]["bandwidth_type"].asInt(), 0);
  EXPECT_EQ(reply["client_config"]["bandwidth_start_time"].asString(), "07:00");
}

TEST_F(BackupControlTest, AFailedBandwidthStoreIsAnsweredAsAnError) {
  const std::string limited = R"({"bandwidth_end_time":"18:00","bandwidth_limit_range":true,"bandwidth_rate":4,)"
                              R"("bandwidth_start_time":"08:00","bandwidth_type":1})";
  EXPECT_TRUE(ask(R"({"action":"set_bandwidth_control","bandwidth":)" + limited + "}").isNull());
  korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
  peer.exec(
      "CREATE TRIGGER refuse_bandwidth BEFORE INSERT ON system_table WHEN NEW.key = 'bandwidth' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  const Json::Value reply =
      ask(R"({"action":"set_bandwidth_control","bandwidth":{"bandwidth_type":0}})", /*expected=*/-1);
  EXPECT_EQ(Helper::toJsonString(reply), R"({"error":{"code":3}})");
  EXPECT_EQ(peer.value("SELECT value FROM system_table WHERE key = 'bandwidth';"), limited);
}

}  // namespace
