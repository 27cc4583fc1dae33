#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <korvi-daemon/event_handlers/async_handler.h>
#include <korvi-daemon/event_handlers/schedule_handlers.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr time_t kSaturday2030Utc = 1700339400;  // Saturday 2023-11-18 20:30:00 UTC
constexpr uint64_t kWindowPolicyId = 0x100000009ull;

// A weekly schedule whose window opens only the given slots.
std::string windowSchedule(std::initializer_list<int> openSlots, char others = '0') {
  std::string window(168, others);
  for (int slot : openSlots) window[slot] = others == '0' ? '1' : '0';
  return R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1],"start_by":1,"run_hour":10,"run_min":30,)"
         R"("backup_window":")" +
         window + R"("}})";
}

BackupPolicy windowPolicy(const std::string& schedule, int32_t timeOffset = 0) {
  BackupPolicy policy;
  policy.policy_id = kWindowPolicyId;
  policy.policy_name = "Evenings";
  policy.schedule_setting_type = SCHEDULE_SETTING_TIME;
  policy.sched_content = schedule;
  policy.time_offset = timeOffset;
  return policy;
}

class ScheduleHandlersTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    clock_.setWallTime({kSaturday2030Utc, 0});
    state().setPolicyPausedByBackupWindow(kWindowPolicyId, false);
  }
  void TearDown() override {
    state().setPolicyPausedByBackupWindow(kWindowPolicyId, false);
    DaemonStateTest::TearDown();
  }

  // Holds `policy` and queues a manual backup of it (paused when its window is closed now).
  void queueBackup(const BackupPolicy& policy) {
    state().updateBackupPolicy(policy);
    AddClientEvent(policy, SCHEDULE_SETTING_MANUAL, AGENT_TRIGGER_NONE);
  }
  // Whether the one queued backup still waits for the window.
  static bool onlyBackupPaused() {
    const auto events = allBackupEvents();
    EXPECT_EQ(events.size(), 1u);
    return !events.empty() && events[0].next_retry_time == BackupRestoreEvent::kNeverRetry;
  }
  std::vector<int32_t> logTypes() {
    std::vector<int32_t> types;
    for (const LogData& log : storedLogs()) types.push_back(log.type);
    return types;
  }
};

TEST_F(ScheduleHandlersTest, LocalSlotOfThePolicysOffsetDecides) {
  // UTC Saturday 20:30 plus eight hours is Sunday 04:30: slot 4.
  struct Case {
    std::string schedule;
    bool resumed;
  } cases[] = {
      {windowSchedule({4}), true},
      {windowSchedule({4}, '1'), false},       // every slot open but 4
      {windowSchedule({20 + 6 * 24}), false},  // the UTC slot does not count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    BackupRestoreEventList::rebuildInstanceForTesting();
    queueBackup(windowPolicy(windowSchedule({}), 28800));  // paused: every slot closed
    ASSERT_TRUE(onlyBackupPaused());
    state().updateBackupPolicy(windowPolicy(c.schedule, 28800));
    BackupWindowHandler::checkOnce();
    EXPECT_EQ(!onlyBackupPaused(), c.resumed);
    backups().clearAllEvents();
  }
}

TEST_F(ScheduleHandlersTest, UnreadableScheduleOpensTheWindow) {
  for (const char* schedule : {"", "{}", "{not json"}) {
    SCOPED_TRACE(schedule);
    queueBackup(windowPolicy(windowSchedule({})));
    ASSERT_TRUE(onlyBackupPaused());
    state().updateBackupPolicy(windowPolicy(schedule));
    BackupWindowHandler::checkOnce();
    EXPECT_EQ(allBackupEvents()[0].next_retry_time, 0u);
    backups().clearAllEvents();
  }
  // Never marked as held by the window, so no resume log.
  EXPECT_TRUE(logTypes().empty());
}

TEST_F(ScheduleHandlersTest, HeldOnceThenResumedOnce) {
  queueBackup(windowPolicy(windowSchedule({})));
  for (int pass = 0; pass < 3; ++pass) BackupWindowHandler::checkOnce();
  EXPECT_EQ(logTypes(), std::vector<int32_t>{Korvi::LOG_TASK_PAUSED_BY_WINDOW});
  EXPECT_TRUE(state().isPolicyPausedByBackupWindow(kWindowPolicyId));
  EXPECT_EQ(storedLogs()[0].event["task_name"].asString(), "Evenings");
  EXPECT_TRUE(onlyBackupPaused());

  state().updateBackupPolicy(windowPolicy(windowSchedule({20 + 6 * 24})));
  BackupWindowHandler::checkOnce();
  BackupWindowHandler::checkOnce();
  EXPECT_EQ(allBackupEvents()[0].next_retry_time, 0u);
  EXPECT_EQ(logTypes(), (std::vector<int32_t>{Korvi::LOG_TASK_PAUSED_BY_WINDOW, Korvi::LOG_TASK_RESUMED_BY_WINDOW}));
  EXPECT_FALSE(state().isPolicyPausedByBackupWindow(kWindowPolicyId));
}

TEST_F(ScheduleHandlersTest, ClosedWindowWithoutPausedBackupRecordsNothing) {
  const korvi::testing::LogCapture log;
  BackupWindowHandler::checkOnce();
  EXPECT_TRUE(log.contains("No policy\n"));
  state().updateBackupPolicy(windowPolicy(windowSchedule({})));
  BackupWindowHandler::checkOnce();
  EXPECT_TRUE(logTypes().empty());
  EXPECT_FALSE(state().isPolicyPausedByBackupWindow(kWindowPolicyId));
}

class BackupWindowLoopTest : public korvi::testing::DaemonStateTest {
 protected:
  BackupWindowLoopTest() : DaemonStateTest(false) {}
};

TEST_F(BackupWindowLoopTest, RunsUntilTheServiceAborts) {
  const korvi::testing::LogCapture log;
  AsyncEvent event;
  event.id = 21;
  const std::unique_ptr<AsyncHandler> handler(Helper::createAsyncHandler("backup_window"));
  handler->setWorkerId(5);
  auto running = std::async(std::launch::async, [&] { handler->handle(event); });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  state().setServiceAbort(true, ABORT_REASON_STOPPED);
  // A wake-up that comes while the handler is busy is lost; keep signalling until it ends.
  while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    ThreadCommunicator::getInstance().notifyCheckBackupWindowEvent();
  running.get();
  EXPECT_TRUE(log.contains("AsyncWorker (5) (21): BackupWindowHandler\n"));
  EXPECT_TRUE(log.contains("Stop BackupWindowHandler\n"));
}

TEST_F(ScheduleHandlersTest, DailyBackupQueuesOnceAndNeedsAPolicy) {
  AsyncEvent event;
  event.id = 8;
  {
    const korvi::testing::LogCapture log;
    DailyBackupTriggerHandler().handle(event);
    EXPECT_TRUE(log.contains("Failed to get backup policy, so daily backup can't trigger\n"));
    EXPECT_TRUE(allBackupEvents().empty());
  }
  state().updateBackupPolicy(windowPolicy(""));
  DailyBackupTriggerHandler().handle(event);
  ASSERT_EQ(allBackupEvents().size(), 1u);
  EXPECT_EQ(allBackupEvents()[0].trigger_type, SCHEDULE_SETTING_DAILY);
  EXPECT_EQ(allBackupEvents()[0].trigger_event, AGENT_TRIGGER_NONE);

  DailyBackupTriggerHandler().handle(event);
  EXPECT_EQ(allBackupEvents().size(), 1u);
  EXPECT_EQ(logTypes(), std::vector<int32_t>{Korvi::LOG_SCHEDULE_SKIPPED_RUNNING});
}

TEST_F(ScheduleHandlersTest, TimezoneEventOnlyLogs) {
  const korvi::testing::LogCapture log;
  AsyncEvent event;
  event.id = 3;
  UpdateTimezoneHandler handler;
  handler.setWorkerId(1);
  handler.handle(event);
  EXPECT_TRUE(log.contains("AsyncWorker (1) (3): UpdateTimezoneHandler\n"));
  EXPECT_TRUE(allBackupEvents().empty());
  EXPECT_TRUE(asyncTypes().empty());
  EXPECT_TRUE(logTypes().empty());
}

}  // namespace
