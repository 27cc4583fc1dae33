/*
 * Checks the window decision first on plain schedule texts, then through a manager holding a
 * policy under a fixed clock. Nearly all cases revolve around a single forbidden hour, Tuesday
 * 03:00, so a shift by one hour or one day flips the answer. The manager is passed in explicitly,
 * which keeps the process-wide instance out of these tests.
 */
#include <korvi-daemon/scheduling/backup_window.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::LogCapture;

// A schedule text whose window forbids only Tuesday 03:00-03:59 (position 2 x 24 + 3).
std::string forbiddingTuesdayThree() {
  std::string window(168, '1');
  window[2 * 24 + 3] = '0';
  return R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1],"start_by":1,"backup_window":")" + window +
         "\"}}";
}

// Texts without a window allow silently, while texts that fail to parse allow too but must log the
// text. An hour of 24 and a weekday given as a string count as parse failures, not as values to
// ignore.
TEST(BackupWindowTest, ScheduleTextsThatCannotForbidAllow) {
  struct Case {
    std::string text;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"{}", false},
      {R"({"event":{"interval":1,"unit":2,"types":[1]}})", false},
      {R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1],"start_by":1}})", false},
      {"{not json", true},
      {R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1],"start_by":1,"run_hour":24}})", true},
      {R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":["x"],"start_by":1}})", true},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so an error logged for one text cannot satisfy the check for
    // another.
    LogCapture log;
    EXPECT_TRUE(isBackupWindowAllow(2, 3, c.text)) << c.text;
    EXPECT_EQ(log.contains("failed to parse schedule content [" + c.text + "]["), c.logged) << log.text();
  }
  // Hour 3 reads position 51, the only '0'; hour 4 reads position 52 and is allowed again.
  EXPECT_FALSE(isBackupWindowAllow(2, 3, forbiddingTuesdayThree()));
  EXPECT_TRUE(isBackupWindowAllow(2, 4, forbiddingTuesdayThree()));
}

// A manager of its own beside SystemDB open on a fresh file, and a wall clock at a set time.
class BackupWindowNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SystemDB is shared by the process, so an instance left open elsewhere is closed before this
    // one opens its own file.
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dir_.file("system-db.sqlite")), 0);
  }
  // Runs before the members are destroyed, so the database is closed while its directory still
  // exists.
  void TearDown() override { SystemDB::destroy(); }

  void holdPolicy(int32_t offset) {
    BackupPolicy policy;
    policy.policy_id = 42;
    policy.schedule_setting_type = 2;
    policy.sched_content = forbiddingTuesdayThree();
    policy.time_offset = offset;
    manager_.updateBackupPolicy(policy);
    ASSERT_TRUE(isPolicyExist(manager_));
  }

  tolvkit::testing::TempDir dir_;
  BackupDataManager manager_;
  // Tuesday 2023-11-14 03:30 UTC.
  tolvkit::testing::RecordingTimeSource clock_{1699932600};
  // Declared after the clock it refers to, so it is destroyed first and the clock is never
  // installed after its own end.
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

TEST_F(BackupWindowNowTest, WithoutAPolicyEverythingIsAllowed) {
  EXPECT_FALSE(isPolicyExist(manager_));
  LogCapture log;
  EXPECT_TRUE(isTaskAllowedByBackupWindow(42, manager_));
  EXPECT_TRUE(log.contains("Failed to get backup policy")) << log.text();
}

TEST_F(BackupWindowNowTest, TheHeldPolicysLocalHourDecides) {
  struct Case {
    int32_t offset;
    bool allowed;
  };
  // UTC Tuesday 03:30; an hour ahead is 04:30 and allowed, a day ahead is Wednesday.
  const std::vector<Case> cases = {{0, false}, {3600, true}, {-3600, true}, {1799, false}, {86400, true}};
  // Offset 1799 gives 03:59:59, the last second of the forbidden hour, and -3600 gives 02:30, just
  // before it. The id passed is 7 although the held policy is 42, because the check does not use
  // the id.
  for (const Case& c : cases) {
    holdPolicy(c.offset);
    EXPECT_EQ(isTaskAllowedByBackupWindow(7, manager_), c.allowed) << c.offset;
  }
  manager_.clearBackupPolicy();
  EXPECT_FALSE(isPolicyExist(manager_));
  EXPECT_TRUE(isTaskAllowedByBackupWindow(42, manager_));
}

// Six threads ask 50 times each while nothing changes the policy, so each answer must be the same
// as for a single caller.
TEST_F(BackupWindowNowTest, ThreadsAskingAtOnceAgree) {
  holdPolicy(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(isTaskAllowedByBackupWindow(42, manager_));
        EXPECT_TRUE(isPolicyExist(manager_));
        EXPECT_TRUE(isBackupWindowAllow(2, 4, forbiddingTuesdayThree()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
