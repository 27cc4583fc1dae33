#include <korvi-daemon/state/backup_data_manager.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

BackupPolicy policyNamed(uint64_t id, const std::string& name) {
  BackupPolicy policy;
  policy.policy_id = id;
  policy.policy_name = name;
  policy.schedule_setting_type = 2;
  policy.time_offset = 3600;
  return policy;
}

// A manager of its own beside SystemDB open on a fresh file.
class BackupDataManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dbPath_), 0);
  }
  void TearDown() override { SystemDB::destroy(); }

  std::vector<std::string> storedPolicies() {
    SqlitePeer peer(dbPath_);
    return peer.rows("SELECT id, name FROM policy_table ORDER BY id");
  }

  tolvkit::testing::TempDir dir_;
  std::string dbPath_ = dir_.file("system-db.sqlite");
  BackupDataManager manager_;
};

TEST_F(BackupDataManagerTest, AFreshManagerHoldsNothing) {
  for (auto type : {BackupDataManager::TYPE_SERVICE, BackupDataManager::TYPE_CONNECTION}) {
    ServiceStatus status = SERVICE_STATUS_IDLE;
    Json::Value data = 5;
    manager_.getServiceData(type, status, data);
    EXPECT_EQ(status, SERVICE_STATUS_NONE);
    EXPECT_TRUE(data.isNull());
  }
  EXPECT_FALSE(manager_.isServiceAbort());
  EXPECT_EQ(manager_.getServiceAbortReason(), ABORT_REASON_NONE);
  EXPECT_TRUE(manager_.isDisconnected());
  BackupPolicy policy = policyNamed(9, "untouched");
  EXPECT_EQ(manager_.getBackupPolicy(policy), -1);
  EXPECT_EQ(policy.policy_name, "untouched");
  EXPECT_EQ(manager_.updatePolicyLastBackupSuccessTime(5), -1);
  uint32_t next = 1;
  int32_t offset = 1;
  EXPECT_EQ(manager_.getNextBackupTime(next, offset), -1);
  double progress = 3;
  EXPECT_EQ(manager_.getTransferInfo(progress).transfer_start_time, 0);
  EXPECT_EQ(progress, 0);
  uint32_t logoff = 0;
  manager_.getLogoffTriggerTime(logoff);
  EXPECT_EQ(logoff, UINT32_MAX);
  EXPECT_TRUE(manager_.getBillingInfo().isNull());
  EXPECT_FALSE(manager_.isBackedUp());
  EXPECT_FALSE(manager_.isAgentUpdating());
}

TEST_F(BackupDataManagerTest, SlotsAreWrittenOneOrBothAtOnce) {
  const auto read = [&](BackupDataManager::TYPE type) {
    ServiceStatus status = SERVICE_STATUS_NONE;
    Json::Value data;
    manager_.getServiceData(type, status, data);
    return std::make_pair(status, data);
  };
  manager_.setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_IDLE, Json::Value());
  EXPECT_EQ(read(BackupDataManager::TYPE_SERVICE).first, SERVICE_STATUS_IDLE);
  EXPECT_EQ(read(BackupDataManager::TYPE_CONNECTION).first, SERVICE_STATUS_IDLE);

  manager_.setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_CONNECTING, Json::Value());
  EXPECT_EQ(read(BackupDataManager::TYPE_SERVICE).first, SERVICE_STATUS_IDLE);
  EXPECT_EQ(read(BackupDataManager::TYPE_CONNECTION).first, SERVICE_STATUS_CONNECTING);

  // The data-only form keeps the status; slot 2 itself is never written.
  const Json::Value skew = Helper::fromJsonString(R"({"error":{"code":16}})");
  manager_.setServiceData(BackupDataManager::TYPE_SERVICE, skew);
  EXPECT_EQ(read(BackupDataManager::TYPE_SERVICE), std::make_pair(SERVICE_STATUS_IDLE, skew));
  EXPECT_TRUE(read(BackupDataManager::TYPE_CONNECTION).second.isNull());
  EXPECT_EQ(read(BackupDataManager::TYPE_ALL), std::make_pair(SERVICE_STATUS_NONE, Json::Value()));
}

TEST_F(BackupDataManagerTest, AStoredUnlinkReasonOutranksLaterStops) {
  struct Step {
    bool abort;
    ServiceAbortReason reason;
    ServiceAbortReason expected;
  };
  const std::vector<Step> steps = {
      {true, ABORT_REASON_UNLINK, ABORT_REASON_UNLINK},
      {true, ABORT_REASON_UNAUTHORIZED, ABORT_REASON_UNLINK},
      {false, ABORT_REASON_UNAUTHORIZED, ABORT_REASON_NONE},
      {true, ABORT_REASON_UNAUTHORIZED, ABORT_REASON_UNAUTHORIZED},
      {true, ABORT_REASON_STOPPED, ABORT_REASON_STOPPED},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    manager_.setServiceAbort(steps[i].abort, steps[i].reason);
    EXPECT_EQ(manager_.isServiceAbort(), steps[i].abort) << "step " << i;
    EXPECT_EQ(manager_.getServiceAbortReason(), steps[i].expected) << "step " << i;
  }
}

TEST_F(BackupDataManagerTest, ProgressOnlyRisesUntilCleared) {
  double progress = 0;
  manager_.setTransferProgress(40.0);
  manager_.setTransferProgress(35.5);
  manager_.setTransferProgress(40.0);
  manager_.getTransferInfo(progress);
  EXPECT_EQ(progress, 40.0);
  manager_.clearTransferProgress();
  manager_.setTransferProgress(10.0);
  manager_.setTransferStartTime(1700000000);
  EXPECT_EQ(manager_.getTransferInfo(progress).transfer_start_time, 1700000000);
  EXPECT_EQ(progress, 10.0);
}

TEST_F(BackupDataManagerTest, CountersBelongToOneSnapshotAndAreHandedOverOnce) {
  manager_.updateRunningTaskPerformanceData(7, "send", 5, 100);
  manager_.updateRunningTaskPerformanceData(7, "send", 3, 50);
  manager_.updateRunningTaskPerformanceData(7, "snapshot", 11, 0);
  RunningTaskPerformanceData gathered = manager_.getRunningTaskPerformanceData();
  EXPECT_EQ(gathered.snapshot_id, 7u);
  ASSERT_EQ(gathered.data.size(), 2u);
  EXPECT_EQ(gathered.data["send"].time, 8u);
  EXPECT_EQ(gathered.data["send"].size, 150u);
  EXPECT_EQ(
      Helper::fromJsonString(gathered.toJsonString()),
      Helper::fromJsonString(R"({"snapshot_id":7,"send":{"size":150,"time":8},"snapshot":{"size":0,"time":11}})"));

  const RunningTaskPerformanceData empty = manager_.getRunningTaskPerformanceData();
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.snapshot_id, UINT64_MAX);
  EXPECT_EQ(Helper::fromJsonString(empty.toJsonString()), Helper::fromJsonString(R"({"snapshot_id":-1})"));

  manager_.updateRunningTaskPerformanceData(7, "send", 5, 100);
  manager_.updateRunningTaskPerformanceData(8, "recv", 2, 20);
  gathered = manager_.getRunningTaskPerformanceData();
  EXPECT_EQ(gathered.snapshot_id, 8u);
  ASSERT_EQ(gathered.data.size(), 1u);
  EXPECT_EQ(gathered.data["recv"].size, 20u);
}

TEST_F(BackupDataManagerTest, APolicyIsHeldOnlyOnceStored) {
  manager_.updateBackupPolicy(policyNamed(4, "old"));
  EXPECT_EQ(storedPolicies(), (std::vector<std::string>{"4|old"}));
  BackupPolicy held;
  ASSERT_EQ(manager_.getBackupPolicy(held), 0);
  EXPECT_EQ(held.toJson(), policyNamed(4, "old").toJson());

  SqlitePeer peer(dbPath_);
  peer.exec("CREATE TRIGGER refuse BEFORE INSERT ON policy_table BEGIN SELECT RAISE(ABORT, 'forced'); END;");
  {
    LogCapture log;
    manager_.updateBackupPolicy(policyNamed(5, "new"));
    EXPECT_TRUE(log.contains("[ERROR]")) << log.text();
    EXPECT_TRUE(log.contains("Failed to update backup policy into db")) << log.text();
  }
  ASSERT_EQ(manager_.getBackupPolicy(held), 0);
  EXPECT_EQ(held.policy_name, "old");
  EXPECT_EQ(storedPolicies(), (std::vector<std::string>{"4|old"}));

  EXPECT_EQ(manager_.updatePolicyLastBackupSuccessTime(1700000123), 0);
  ASSERT_EQ(manager_.getBackupPolicy(held), 0);
  EXPECT_EQ(held.last_backup_success_time, 1700000123u);

  manager_.clearBackupPolicy();
  EXPECT_EQ(manager_.getBackupPolicy(held), -1);
  EXPECT_EQ(storedPolicies(), (std::vector<std::string>{"4|old"}));
}

// Runs `hook` as the SQL function probe() of every SQLite connection opened while it lives, so that a
// trigger can run test code inside a statement of SystemDB's own connection (under its lock).
class SqlProbe {
 public:
  explicit SqlProbe(std::function<void()> hook) {
    hook_ = std::move(hook);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~SqlProbe() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    hook_ = nullptr;
  }

 private:
  static int install(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
    return sqlite3_create_function(db, "probe", 0, SQLITE_UTF8, nullptr, &call, nullptr, nullptr);
  }
  static void call(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
    if (hook_) hook_();
    sqlite3_result_null(context);
  }
  static inline std::function<void()> hook_;
};

TEST_F(BackupDataManagerTest, CodeUnderTheDatabaseLockReachesTheManagerDuringAPolicyWrite) {
  manager_.updateBackupPolicy(policyNamed(4, "old"));
  bool reached = false;
  std::promise<std::string> seen;
  std::future<std::string> seenPolicy = seen.get_future();
  std::thread other;
  SqlProbe probe([&] {
    // Another thread, as a worker holding the database would be; the bounded wait turns a
    // deadlock into a failure.
    other = std::thread([&] {
      manager_.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_TRANSFERRING, Json::Value());
      BackupPolicy policy;
      manager_.getBackupPolicy(policy);
      seen.set_value(policy.policy_name);
    });
    reached = seenPolicy.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  });
  SystemDB::destroy();
  ASSERT_EQ(SystemDB::initialize(dbPath_), 0);
  SqlitePeer(dbPath_).exec("CREATE TRIGGER probing BEFORE INSERT ON policy_table BEGIN SELECT probe(); END;");

  manager_.updateBackupPolicy(policyNamed(5, "new"));
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(seenPolicy.get(), "old");  // swapped in only once stored
  BackupPolicy held;
  ASSERT_EQ(manager_.getBackupPolicy(held), 0);
  EXPECT_EQ(held.policy_name, "new");
  EXPECT_EQ(storedPolicies(), (std::vector<std::string>{"5|new"}));
}

TEST_F(BackupDataManagerTest, ThreadsReplacingThePolicyLeaveTheStoredOneHeld) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        manager_.updateBackupPolicy(policyNamed(1 + t * kRounds + i, "p" + std::to_string(t)));
        BackupPolicy read;
        EXPECT_EQ(manager_.getBackupPolicy(read), 0);
        manager_.setTransferProgress(i);
        manager_.setServiceAbort(i % 2 == 0, ABORT_REASON_STOPPED);
        manager_.updateRunningTaskPerformanceData(t, "send", 1, 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  BackupPolicy held;
  ASSERT_EQ(manager_.getBackupPolicy(held), 0);
  const std::vector<std::string> stored = storedPolicies();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], std::to_string(held.policy_id) + "|" + held.policy_name);
  double progress = 0;
  manager_.getTransferInfo(progress);
  EXPECT_EQ(progress, kRounds - 1);
}

TEST_F(BackupDataManagerTest, ClearingStatusDataKeepsSlotsStopAndIdentity) {
  tolvkit::testing::RecordingTimeSource clock(1700000000);
  tolvkit::testing::ScopedTimeSource installed(clock);
  manager_.setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_IDLE, Json::Value());
  manager_.setServiceAbort(true, ABORT_REASON_UNLINK);
  manager_.setDeviceUuid("uuid-1");
  manager_.setToken("token-1");
  manager_.setDisconnected(false);
  manager_.setUpdateTaskEventGuardFinished(true);
  manager_.setUpdateRunningTaskEventGuardFinished(true);
  manager_.setNextBackupTime(1700003600, 3600);
  manager_.updateBackupPolicy(policyNamed(4, "old"));
  manager_.setLogoffTriggerTime(1700000100);
  manager_.setBillingInfo(Helper::fromJsonString(R"({"quota":5})"));
  EXPECT_EQ(manager_.getBillingUpdateTime(), 1700000000u);
  manager_.setBackedUp(true);
  manager_.setAgentUpdating(true);
  manager_.setTransferProgress(50);
  manager_.setLastBackupResult({1699990000, 3});
  manager_.setPolicyPausedByBackupWindow(4, true);
  manager_.setServiceAbnormallyExit(true);

  manager_.clearStatusData();

  ServiceStatus status = SERVICE_STATUS_NONE;
  Json::Value data;
  manager_.getServiceData(BackupDataManager::TYPE_CONNECTION, status, data);
  EXPECT_EQ(status, SERVICE_STATUS_IDLE);
  EXPECT_TRUE(manager_.isServiceAbort());
  EXPECT_EQ(manager_.getServiceAbortReason(), ABORT_REASON_UNLINK);
  EXPECT_EQ(manager_.getDeviceUuid(), "uuid-1");
  EXPECT_EQ(manager_.getLastBackupResult().last_backup_status, 3);
  EXPECT_TRUE(manager_.isPolicyPausedByBackupWindow(4));
  EXPECT_TRUE(manager_.isServiceAbnormallyExit());

  EXPECT_EQ(manager_.getToken(), "");
  EXPECT_TRUE(manager_.isDisconnected());
  EXPECT_FALSE(manager_.updateTaskEventGuardFinished());
  EXPECT_FALSE(manager_.updateRunningTaskEventGuardFinished());
  uint32_t next = 0;
  int32_t offset = 0;
  EXPECT_EQ(manager_.getNextBackupTime(next, offset), -1);
  EXPECT_EQ(offset, 3600);
  BackupPolicy held;
  EXPECT_EQ(manager_.getBackupPolicy(held), -1);
  uint32_t logoff = 0;
  manager_.getLogoffTriggerTime(logoff);
  EXPECT_EQ(logoff, UINT32_MAX);
  EXPECT_TRUE(manager_.getBillingInfo().isNull());
  EXPECT_EQ(manager_.getBillingUpdateTime(), 0u);
  EXPECT_FALSE(manager_.isBackedUp());
  EXPECT_FALSE(manager_.isAgentUpdating());
  double progress = 1;
  manager_.getTransferInfo(progress);
  EXPECT_EQ(progress, 0);
}

TEST_F(BackupDataManagerTest, PausedPoliciesAndTheLastResultForm) {
  manager_.setPolicyPausedByBackupWindow(3, true);
  manager_.setPolicyPausedByBackupWindow(4, true);
  manager_.setPolicyPausedByBackupWindow(3, false);
  EXPECT_FALSE(manager_.isPolicyPausedByBackupWindow(3));
  EXPECT_TRUE(manager_.isPolicyPausedByBackupWindow(4));

  manager_.setLastBackupResult({(uint64_t{1} << 33) + 1, -2});
  const Json::Value form = manager_.getLastBackupResult().toJson();
  EXPECT_EQ(Helper::toJsonString(form), R"({"last_backup_status":-2,"last_backup_time":8589934593})");
  EXPECT_TRUE(form["last_backup_time"].isUInt64());
}

}  // namespace
