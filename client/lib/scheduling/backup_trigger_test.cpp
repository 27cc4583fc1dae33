/*
 * Runs the backup trigger functions against the daemon's in-process state and checks what reaches
 * the backup queue, the async job queue, the stored settings and the logs. A typical test puts a
 * policy in the shared state, calls one trigger and reads the queues back, moving the fake clock
 * where time matters. A request made while a backup is already queued is dropped and logged, so
 * the tests that loop over cases empty the backup queue first; a leftover task would spoil the
 * next case.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr time_t kMonday1030 = 1699871400;    // Monday 2023-11-13 10:30:00 UTC
constexpr uint64_t kWideId = 0x100000005ull;  // does not fit 32 bits

// The window holds one character per hour of the week, 7 x 24 = 168, where '1' allows backups and
// '0' forbids them. The default forbids nothing, which leaves only the rule "Monday at 10:30" in
// effect.
std::string timeSchedule(const std::string& window = std::string(168, '1')) {
  return R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1],"start_by":1,"run_hour":10,"run_min":30,)"
         R"("backup_window":")" +
         window + R"("}})";
}

// Each policy carries the wide id, so a step that narrowed it to 32 bits would show up as id 5.
BackupPolicy policyOf(int32_t settingType, const std::string& schedule) {
  BackupPolicy policy;
  policy.policy_id = kWideId;
  policy.policy_name = "Nightly";
  policy.schedule_setting_type = settingType;
  policy.sched_content = schedule;
  return policy;
}

class BackupTriggerTest : public korvi::testing::DaemonStateTest {
 protected:
  // Makes this the policy the daemon holds, which is separate from the copy that a request passes
  // to AddClientEvent.
  void hold(const BackupPolicy& policy) { state().updateBackupPolicy(policy); }
  void at(time_t seconds) { clock_.setWallTime({seconds, 0}); }
};

// The policy runs on a time rule while the request names an event trigger. The queued task must
// carry the request's trigger, not the policy's setting type.
TEST_F(BackupTriggerTest, QueuesOneBackupTaskWithTheRequestsTriggers) {
  const BackupPolicy policy = policyOf(SCHEDULE_SETTING_TIME, timeSchedule());
  hold(policy);
  AddClientEvent(policy, SCHEDULE_SETTING_EVENT, AGENT_TRIGGER_LOGOUT);

  const auto events = allBackupEvents();
  // A fatal assertion, because the lines below index events[0] and would read past an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GT(events[0].id, 0u);
  EXPECT_EQ(events[0].event_type, EVENT_TYPE_BACKUP);
  EXPECT_EQ(events[0].running_task_status, RUNNING_TASK_WAITING);
  EXPECT_EQ(events[0].next_retry_time, 0u);
  EXPECT_EQ(events[0].main_account_id, "main-7");
  EXPECT_EQ(events[0].policy.policy_id, kWideId);
  EXPECT_EQ(events[0].trigger_type, SCHEDULE_SETTING_EVENT);
  EXPECT_EQ(events[0].trigger_event, AGENT_TRIGGER_LOGOUT);
  // The next backup time was computed on the way: the Monday after the recorded Tuesday.
  EXPECT_EQ(setting(Cache::KVService::KEY_SERVER_NEXT_BACKUP_TIME), std::to_string(kMonday1030 + 7 * 86400));
}

TEST_F(BackupTriggerTest, RequestWhileABackupIsQueuedIsDroppedWithTheFullTaskId) {
  const BackupPolicy policy = policyOf(SCHEDULE_SETTING_TIME, timeSchedule());
  AddClientEvent(policy, SCHEDULE_SETTING_TIME, AGENT_TRIGGER_NONE);
  hold(policy);
  AddClientEvent(policy, SCHEDULE_SETTING_MANUAL, AGENT_TRIGGER_NONE);

  EXPECT_EQ(allBackupEvents().size(), 1u);
  const auto logs = storedLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].type, 1137);
  EXPECT_EQ(logs[0].event["task_name"].asString(), "Nightly");
  EXPECT_EQ(logs[0].event["task_id"].asUInt64(), kWideId);
  // The dropped request is recorded in two places: the stored logs checked above and the activity
  // log waiting for upload.
  std::list<LogData> queued;
  UploadLogManager::getInstance().getUploadActivityLog(queued);
  EXPECT_EQ(queued.size(), 1u);
  // Recomputed although dropped: the policy was held only before the second request.
  EXPECT_NE(setting(Cache::KVService::KEY_SERVER_NEXT_BACKUP_TIME), "");
}

// Six requests race for one slot. Looking for a queued task and adding the new one must act as a
// single step, or two threads could both find the queue empty. One request wins and the other five
// each leave a drop log.
TEST_F(BackupTriggerTest, ConcurrentTriggersQueueOneTask) {
  const BackupPolicy policy = policyOf(SCHEDULE_SETTING_TIME, timeSchedule());
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&policy] { AddClientEvent(policy, SCHEDULE_SETTING_TIME, AGENT_TRIGGER_NONE); });
  }
  // The threads hold a reference to the local policy and the counts below are final only once they
  // finish, so they are joined first.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allBackupEvents().size(), 1u);
  EXPECT_EQ(storedLogs().size(), 5u);
}

// A closed window does not reject even a manual request: the task is queued as paused. Its retry
// time is kNeverRetry, so no timed retry is due while the window is shut.
TEST_F(BackupTriggerTest, ClosedWindowQueuesThePausedTask) {
  const BackupPolicy policy = policyOf(SCHEDULE_SETTING_TIME, timeSchedule(std::string(168, '0')));
  hold(policy);
  AddClientEvent(policy, SCHEDULE_SETTING_MANUAL, AGENT_TRIGGER_NONE);
  const auto events = allBackupEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].running_task_status, RUNNING_TASK_PAUSING);
  EXPECT_EQ(events[0].next_retry_time, BackupRestoreEvent::kNeverRetry);
}

// The request stops at the missing connection, so the queue stays empty and the error log tells
// why.
TEST_F(BackupTriggerTest, NoConnectionQueuesNothing) {
  korvi::testing::LogCapture log;
  ConnectionManager::getInstance()->clearConnectionInfo();
  AddClientEvent(policyOf(SCHEDULE_SETTING_TIME, timeSchedule()), SCHEDULE_SETTING_MANUAL, AGENT_TRIGGER_NONE);
  EXPECT_TRUE(allBackupEvents().empty());
  EXPECT_TRUE(log.contains("Failed to get connection"));
}

// The schedule text still contains a valid time rule, but the setting type is manual and the type
// decides. The stored "0" differs from the empty string of a setting that was never written.
TEST_F(BackupTriggerTest, PolicyWithoutTimeScheduleStoresNoNextTime) {
  hold(policyOf(SCHEDULE_SETTING_MANUAL, timeSchedule()));
  EXPECT_EQ(updateNextBackupTime(), 0);
  EXPECT_EQ(setting(Cache::KVService::KEY_SERVER_NEXT_BACKUP_TIME), "0");
}

// A run counts as missed once its stored time has passed: 30 seconds late is enough, 10 seconds
// early is not. A stored 0 means that no run was planned and must not be taken for a time long
// past.
TEST_F(BackupTriggerTest, MissedScheduledRuns) {
  struct Case {
    uint32_t stored;
    time_t now;
    size_t queued;
  };
  const Case cases[] = {
      {kMonday1030, kMonday1030 + 15 * 60, 1},  // started 10:45
      {kMonday1030, kMonday1030 + 30, 1},       // started 10:30:30
      {kMonday1030, kMonday1030 - 10, 0},       // started 10:29:50
      {0, kMonday1030 + 15 * 60, 0},            // nothing stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - kMonday1030);
    // Each case starts from a rebuilt, emptied queue; otherwise the task from the 10:45 case would
    // still be there and the 10:30:30 case could not show that it queues its own.
    BackupRestoreEventList::rebuildInstanceForTesting();
    backups().clearAllEvents();
    hold(policyOf(SCHEDULE_SETTING_TIME, timeSchedule()));
    state().setNextBackupTime(c.stored, 0);
    at(c.now);
    checkMissSchedule();
    const auto events = allBackupEvents();
    ASSERT_EQ(events.size(), c.queued);
    if (c.queued == 1) {
      EXPECT_EQ(events[0].trigger_type, SCHEDULE_SETTING_TIME);
      EXPECT_EQ(events[0].trigger_event, AGENT_TRIGGER_NONE);
    }
  }
}

// An event queues a backup only if the policy is event-driven, its types list the event and the
// interval since the last backup has passed. Interval 1 with unit 2 acts as one hour here: 30
// minutes after a backup is too soon, 61 minutes is enough. A device that never backed up has no
// interval to wait for.
TEST_F(BackupTriggerTest, SystemEventsByRuleAndInterval) {
  const std::string logoutHourly = R"({"event":{"types":[2],"interval":1,"unit":2}})";
  struct Case {
    int32_t settingType;
    std::string schedule;
    AgentTriggerEvent event;
    uint64_t lastBackupAgo;  // 0: never backed up
    size_t queued;
  };
  const Case cases[] = {
      {SCHEDULE_SETTING_EVENT, logoutHourly, AGENT_TRIGGER_LOGOUT, 30 * 60, 0},
      {SCHEDULE_SETTING_EVENT, logoutHourly, AGENT_TRIGGER_LOGOUT, 61 * 60, 1},
      {SCHEDULE_SETTING_EVENT, logoutHourly, AGENT_TRIGGER_LOGOUT, 0, 1},
      {SCHEDULE_SETTING_EVENT, R"({"event":{"types":[2,3]}})", AGENT_TRIGGER_SCREEN_LOCK, 0, 0},
      {SCHEDULE_SETTING_TIME, logoutHourly, AGENT_TRIGGER_SCREEN_LOCK, 0, 0},
      {SCHEDULE_SETTING_EVENT, "not json", AGENT_TRIGGER_LOGOUT, 0, 0},
      {SCHEDULE_SETTING_EVENT, R"({"event":[2]})", AGENT_TRIGGER_LOGOUT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule + " event " + std::to_string(c.event));
    backups().clearAllEvents();
    hold(policyOf(c.settingType, c.schedule));
    BackupResult last;
    // Zero has to stay zero, since it marks "never backed up"; other values are counted back from
    // 1700000000, so 61 minutes ago becomes 1699996340.
    last.last_backup_time = c.lastBackupAgo == 0 ? 0 : 1700000000 - c.lastBackupAgo;
    state().setLastBackupResult(last);
    // The result is 0 in every case, also for text that is not JSON or has the wrong shape, so
    // only the queue tells whether the event led to a backup.
    EXPECT_EQ(HandleSystemEvent(c.event), 0);
    const auto events = allBackupEvents();
    ASSERT_EQ(events.size(), c.queued);
    if (c.queued == 1) {
      EXPECT_EQ(events[0].trigger_type, SCHEDULE_SETTING_EVENT);
      EXPECT_EQ(events[0].trigger_event, c.event);
    }
  }
}

TEST_F(BackupTriggerTest, StartBackupProcedureSeedsTheJobsOnce) {
  EXPECT_EQ(StartBackupProcedure(), 0);
  const std::vector<std::string> seeded = {"log_report",        "done_event_report", "get_running_task_result",
                                           "long_poll",         "backup_window",     "routine",
                                           "billing_user_info", "health_check"};
  EXPECT_EQ(asyncTypes(), seeded);
  const auto idle = asyncEvents().idleEventsForTesting();
  // The job at index 5 is "routine"; its subaction says which routine work it stands for.
  EXPECT_EQ(std::next(idle.begin(), 5)->data["subaction"].asString(), "agent_info");
  ServiceStatus status;
  Json::Value data;
  state().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
  EXPECT_EQ(status, SERVICE_STATUS_IDLE);

  // A second run, one job of each kind taken by a worker meanwhile: the never-ending jobs and the
  // unique ones stay single, the one-shot jobs come again.
  AsyncEvent taken;
  // Takes the job at the head, log_report, out of the idle list. The second run must still see it
  // as present although a worker has it.
  ASSERT_TRUE(asyncEvents().getNextEvent(taken));
  EXPECT_EQ(StartBackupProcedure(), 0);
  // Eight seeded jobs, less the running log_report, plus the two one-shot jobs appended at the end
  // make nine.
  std::vector<std::string> expected = seeded;
  expected.erase(expected.begin());  // log_report runs
  expected.push_back("get_running_task_result");
  expected.push_back("health_check");
  EXPECT_EQ(asyncTypes(), expected);
}

// Within the twelve hours the call returns the seconds since the last refresh, 39600 after eleven
// hours, not the hour still to wait. Once the time is up it returns 0 and queues the job; calling
// again returns 0 too but adds no second job.
TEST_F(BackupTriggerTest, BillingRefreshAtMostEveryTwelveHours) {
  state().setBillingInfo(Json::Value(Json::objectValue));  // refreshed now
  // The ull suffix keeps the product in 64 bits; 11 hours are 39600000000 microseconds, too many
  // for an int.
  clock_.advanceMicros(11ull * 3600 * 1000000);
  EXPECT_EQ(tryAddUpdateBillingEvent(), 11 * 3600);
  EXPECT_TRUE(asyncTypes().empty());
  clock_.advanceMicros(3600ull * 1000000);
  EXPECT_EQ(tryAddUpdateBillingEvent(), 0);
  EXPECT_EQ(tryAddUpdateBillingEvent(), 0);
  EXPECT_EQ(asyncTypes(), std::vector<std::string>{"billing_user_info"});
}

}  // namespace
