#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/scheduling/schedule.h>
#include <korvi-daemon/threads/schedule_trigger.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr time_t kSunday1830Utc = 1699813800;  // Sunday 2023-11-12 18:30:00 UTC: Monday 02:30 at UTC+8

BackupPolicy mondayAt0230(const std::string& schedule = "") {
  BackupPolicy policy;
  policy.policy_id = 12;
  policy.policy_name = "Early";
  policy.schedule_setting_type = SCHEDULE_SETTING_TIME;
  policy.time_offset = 28800;
  policy.sched_content = schedule.empty() ? R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1],)"
                                            R"("start_by":1,"run_hour":2,"run_min":30}})"
                                          : schedule;
  return policy;
}

class ScheduleTriggerTest : public korvi::testing::DaemonStateTest {
 protected:
  // Runs the thread body on a recorded clock from `start`; `onSleep` sees each sleep's number.
  void runFrom(time_t start, int sleeps, std::function<void(int)> onSleep = {}) {
    clock_.setWallTime({start, 0});
    int n = 0;
    clock_.setSleepHook([&](uint64_t) {
      ++n;
      if (onSleep) onSleep(n);
      if (n >= sleeps) state().setServiceAbort(true, ABORT_REASON_STOPPED);
    });
    ScheduleTaskBackupTrigger().run();
    clock_.setSleepHook({});
  }
  korvi::testing::LogCapture log_{Logger::DEFAULT_NAME, {"schedule_backup_trigger"}};
};

TEST_F(ScheduleTriggerTest, FiresOnceInTheMinuteOfThePolicysLocalTime) {
  state().updateBackupPolicy(mondayAt0230());
  runFrom(kSunday1830Utc - 90, 240);
  EXPECT_EQ(log_.count("Task 'Early' '12' triggered trigger_type: 2"), 1u);
  const auto events = allBackupEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trigger_type, SCHEDULE_SETTING_TIME);
  EXPECT_TRUE(log_.contains("ScheduleTaskBackupTrigger: start to run"));
  EXPECT_TRUE(log_.contains("ScheduleTaskBackupTrigger: stop"));
}

TEST_F(ScheduleTriggerTest, PolicySetAgainIsExaminedWithinASecond) {
  state().updateBackupPolicy(mondayAt0230());
  runFrom(kSunday1830Utc, 14, [](int n) {
    if (n == 8) state().clearBackupPolicy();
    if (n == 10) state().updateBackupPolicy(mondayAt0230());
  });
  // 18:30:01 and again at 18:30:11, the first iteration with the policy back.
  EXPECT_EQ(log_.count("triggered trigger_type: 2"), 2u);
  EXPECT_TRUE(log_.contains("No task"));
}

TEST_F(ScheduleTriggerTest, ScheduleThatIsNotJsonIsLoggedEachMinuteAndNeverFires) {
  state().updateBackupPolicy(mondayAt0230("{not json"));
  runFrom(kSunday1830Utc, 150);
  EXPECT_EQ(log_.count("Failed to calculate is schedule triggered"), 3u);
  EXPECT_TRUE(allBackupEvents().empty());

  BackupPolicy manual = mondayAt0230();
  manual.schedule_setting_type = SCHEDULE_SETTING_MANUAL;
  EXPECT_FALSE(
      ScheduleTaskBackupTrigger::isScheduleTriggered(Scheduling::breakDownUtc(kSunday1830Utc + 28800), manual));
  EXPECT_TRUE(
      ScheduleTaskBackupTrigger::isScheduleTriggered(Scheduling::breakDownUtc(kSunday1830Utc + 28800), mondayAt0230()));
}

TEST_F(ScheduleTriggerTest, LogoffBetweenFifteenAndFortySecondsBecomesASystemEvent) {
  BackupPolicy onLogoff = mondayAt0230(R"({"event":{"types":[2],"interval":0,"unit":1}})");
  onLogoff.schedule_setting_type = SCHEDULE_SETTING_EVENT;
  state().updateBackupPolicy(onLogoff);
  struct Case {
    uint32_t ago;
    size_t queued;
    bool dropped;
  };
  for (const Case& c : {Case{10, 0, false}, Case{20, 1, false}, Case{45, 0, true}}) {
    SCOPED_TRACE(c.ago);
    backups().clearAllEvents();
    state().setLogoffTriggerTime(1700000000 - c.ago);
    ScheduleTaskBackupTrigger().checkNeedTriggeredEventLogoffTask();
    const auto events = allBackupEvents();
    ASSERT_EQ(events.size(), c.queued);
    if (c.queued == 1) {
      EXPECT_EQ(events[0].trigger_event, AGENT_TRIGGER_LOGOUT);
    }
    uint32_t left = 0;
    state().getLogoffTriggerTime(left);
    EXPECT_EQ(left, c.ago > 15 ? UINT32_MAX : 1700000000 - c.ago);
    EXPECT_EQ(log_.contains("checkNeedTriggeredEventLogoffTask() fast startup, drop logoff"), c.dropped);
  }
}

}  // namespace
