#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/platform/power.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/threads/backup_restore_worker.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr uint32_t kNow = 1700000000;

// Records the busy states asked for; proceeds as told.
class RecordingPower : public Platform::Power {
 public:
  bool proceedBackup() const override { return proceed; }
  int setPowerState(bool busy) const override {
    states.push_back(busy);
    return 0;
  }
  int createAssertion(const std::string&, uint32_t, const std::string&, uint32_t& id) const override {
    id = 1;
    return 0;
  }
  int releaseAssertion(uint32_t) const override { return 0; }
  bool proceed = true;
  mutable std::vector<bool> states;
};

class ScriptedTaskHandler : public RunningTaskHandler {
 public:
  explicit ScriptedTaskHandler(std::function<int()> body) : body_(std::move(body)) {}
  int handle(BackupRestoreEvent&) override { return body_(); }

 private:
  std::function<int()> body_;
};

class BackupRestoreWorkerTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    Platform::setPowerForTesting(&power_);
    BackupRestoreWorker::setEventTimeout();
  }
  void TearDown() override {
    Platform::setPowerForTesting(nullptr);
    DaemonStateTest::TearDown();
  }

  void queue(EventType type) {
    BackupRestoreEvent event;
    event.event_type = type;
    event.policy.policy_id = 9;
    backups().addEvent(event);
  }
  // One iteration of a worker whose handlers run `body`; `calls` counts the handler runs.
  void runOnce(std::function<int()> body) {
    BackupRestoreWorker worker([this, body](EventType) -> RunningTaskHandler* {
      ++calls_;
      return new ScriptedTaskHandler(body);
    });
    EXPECT_TRUE(worker.runOne());
  }
  uint32_t onlyRetryTime() {
    const auto idle = backups().idleEventsForTesting();
    EXPECT_EQ(idle.size(), 1u);
    return idle.empty() ? 0 : idle.front().next_retry_time;
  }

  RecordingPower power_;
  int calls_ = 0;
};

TEST_F(BackupRestoreWorkerTest, SetsAndLogsTheFourTimeouts) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"backup_restore_worker"});
  BackupRestoreWorker::setEventTimeout();
  const std::string text = log.text();
  const char* lines[] = {"Event retry timeout is 30 seconds", "Event custom timeout is 300 seconds",
                         "Event resume timeout is 900 seconds", "Event disconnect timeout is 1800 seconds"};
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

// The agent configuration may bound the four delays (whole runs driven through the program wait no half hour);
// a value that is no number of seconds from 1 to 1800 leaves them as they are. Returned tasks wait what is set.
TEST_F(BackupRestoreWorkerTest, TheConfigurationBoundsTheDelays) {
  const tolvkit::testing::ScopedEnv workingSpace("KORVI_WORKING_SPACE", dir_.path());
  struct Case {
    const char* setting;           // nullptr: no configuration file
    std::vector<uint32_t> delays;  // retry, custom wait, resume, disconnect
    bool refused;
  };
  const std::vector<uint32_t> unbounded{30, 300, 900, 1800};
  const Case cases[] = {
      {nullptr, unbounded, false}, {"", unbounded, false},
      {"2", {2, 2, 2, 2}, false},  {"60", {30, 60, 60, 60}, false},
      {"1800", unbounded, false},  {"0", unbounded, true},
      {"-3", unbounded, true},     {"1801", unbounded, true},
      {"5s", unbounded, true},     {"99999999999999999999", unbounded, true},
  };
  const std::string config = dir_.file("config.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "no file" : c.setting);
    std::filesystem::remove(config);
    if (c.setting != nullptr) {
      tolvkit::testing::writeFile(config,
                                  std::string(BackupRestoreWorker::kDelayLimitSetting) + "=" + c.setting + "\n");
    }
    korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"backup_restore_worker"});
    BackupRestoreWorker::setEventTimeout();
    EXPECT_EQ(log.contains("is no number of seconds from 1 to 1800, ignored"), c.refused) << log.text();
    const std::pair<int, bool> returns[] = {{EVENT_ACTION_RETRY, false},
                                            {EVENT_ACTION_CUSTOM_WAIT, false},
                                            {EVENT_ACTION_RESUME_LATER, false},
                                            {EVENT_ACTION_RESUME_LATER, true}};
    std::vector<uint32_t> waited;
    for (const auto& [action, disconnected] : returns) {
      backups().clearAllEvents();
      state().setDisconnected(disconnected);
      queue(EVENT_TYPE_BACKUP);
      runOnce([result = action] { return result; });
      waited.push_back(onlyRetryTime() - kNow);
    }
    EXPECT_EQ(waited, c.delays);
  }
}

TEST_F(BackupRestoreWorkerTest, UnsyncedGuardsHoldABackupButNotARestore) {
  state().setUpdateRunningTaskEventGuardFinished(false);
  queue(EVENT_TYPE_BACKUP);
  runOnce([] { return 0; });
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(onlyRetryTime(), kNow + 30);

  backups().clearAllEvents();
  queue(EVENT_TYPE_RESTORE);
  runOnce([] { return 0; });
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(backups().idleEventsForTesting().empty());
}

TEST_F(BackupRestoreWorkerTest, MachineGoingToSleepReturnsAnyTask) {
  power_.proceed = false;
  queue(EVENT_TYPE_RESTORE);
  runOnce([] { return 0; });
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(onlyRetryTime(), kNow + 30);
}

TEST_F(BackupRestoreWorkerTest, HandlerResultsDecideTheTask) {
  struct Case {
    int action;
    bool disconnected;
    bool removed;
    uint32_t retryTime;
    std::vector<bool> powerStates;
  };
  const Case cases[] = {
      {0, false, true, 0, {true, false}},
      {5, false, true, 0, {true, false}},
      {1, false, false, kNow + 30, {true}},
      {3, false, false, kNow + 300, {true}},
      {6, false, false, kNow + 900, {true, false}},
      {6, true, false, kNow + 1800, {true, false}},
      {4, false, false, BackupRestoreEvent::kNeverRetry, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + (c.disconnected ? " disconnected" : ""));
    backups().clearAllEvents();
    power_.states.clear();
    state().setDisconnected(c.disconnected);
    state().setTransferProgress(40);
    state().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_TRANSFERRING, Json::Value());
    queue(EVENT_TYPE_BACKUP);
    runOnce([&c] { return c.action; });
    EXPECT_EQ(power_.states, c.powerStates);
    ServiceStatus status;
    Json::Value data;
    state().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
    double progress = 0;
    state().getTransferInfo(progress);
    if (c.removed) {
      EXPECT_TRUE(allBackupEvents().empty());
      EXPECT_EQ(status, SERVICE_STATUS_IDLE);
      EXPECT_EQ(progress, 0);
    } else {
      EXPECT_EQ(onlyRetryTime(), c.retryTime);
      EXPECT_EQ(status, SERVICE_STATUS_TRANSFERRING);
      EXPECT_EQ(progress, 40);
    }
  }
}

TEST_F(BackupRestoreWorkerTest, RestoreTasksRunTheFileRestoreHandler) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"running_task_file_restore"});
  struct Case {
    RunningTaskStatus status;
    bool removed;
  };
  const Case cases[] = {{RUNNING_TASK_RUNNING, true}, {RUNNING_TASK_WAITING, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    backups().clearAllEvents();
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_RESTORE;
    event.running_task_id = 12;
    event.running_task_status = c.status;
    backups().addEvent(event);
    BackupRestoreWorker worker;
    EXPECT_TRUE(worker.runOne());
    if (c.removed) {
      EXPECT_TRUE(allBackupEvents().empty());
    } else {
      // The restore's pauses moved the recorded clock on.
      EXPECT_EQ(onlyRetryTime(), static_cast<uint32_t>(clock_.wallNow().tv_sec) + 30);
    }
  }
  EXPECT_EQ(log.count("FileRestoreWriteFileWorker: stop\n"), 1u) << log.text();
}

TEST_F(BackupRestoreWorkerTest, ErrorsReturnTheTaskAndTasksWithoutHandlerAreRemoved) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"backup_restore_worker"});
  queue(EVENT_TYPE_BACKUP);
  runOnce([]() -> int { throw tolvkit::exception::Exception("disk gone"); });
  EXPECT_TRUE(log.contains("return event due to: [disk gone]"));
  EXPECT_EQ(onlyRetryTime(), kNow + 30);

  backups().clearAllEvents();
  queue(EVENT_TYPE_BACKUP);
  runOnce([]() -> int { throw 7; });
  EXPECT_TRUE(log.contains("return event due to: [not a standard exception]"));
  EXPECT_EQ(onlyRetryTime(), kNow + 30);

  backups().clearAllEvents();
  queue(EVENT_TYPE_BACKUP);
  BackupRestoreWorker worker([](EventType) -> RunningTaskHandler* { return nullptr; });
  EXPECT_TRUE(worker.runOne());
  EXPECT_TRUE(allBackupEvents().empty());
  BackupRestoreEventList::rebuildInstanceForTesting();  // the row is gone as well
  EXPECT_TRUE(allBackupEvents().empty());
  EXPECT_TRUE(log.contains("No handler for event type 1"));
}

TEST_F(BackupRestoreWorkerTest, AbortSetBeforeRunLogsStartAndStop) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"backup_restore_worker"});
  queue(EVENT_TYPE_BACKUP);
  state().setServiceAbort(true, ABORT_REASON_STOPPED);
  BackupRestoreWorker worker([this](EventType) -> RunningTaskHandler* {
    ++calls_;
    return nullptr;
  });
  worker.run();
  EXPECT_TRUE(log.contains("BackupRestoreWorker: start to run"));
  EXPECT_TRUE(log.contains("BackupRestoreWorker: stop"));
  EXPECT_EQ(calls_, 0);
}

}  // namespace
