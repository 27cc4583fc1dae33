#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/running_task.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

constexpr uint32_t kNow = 1700000000;

BackupRestoreEvent queued(int32_t type, uint32_t retry = 0, uint64_t runningTaskId = 0, int32_t status = 0) {
  BackupRestoreEvent event;
  event.event_type = type;
  event.next_retry_time = retry;
  event.running_task_id = runningTaskId;
  event.running_task_status = status;
  event.policy.policy_id = 40 + static_cast<uint64_t>(type);
  return event;
}

DetailRunningTask serviceTask(uint64_t id, int32_t type, int32_t status, const std::string& token = "") {
  DetailRunningTask task;
  task.running_task.id = id;
  task.running_task.type = type;
  task.running_task.status = status;
  task.running_task.dedup_stream_token = token;
  return task;
}

std::vector<uint64_t> idsOf(const std::list<BackupRestoreEvent>& events) {
  std::vector<uint64_t> ids;
  for (const auto& event : events) ids.push_back(event.id);
  return ids;
}

// The list over a real system database file of a temporary folder, "now" fixed on the time seam.
class BackupRestoreEventListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(path_), 0);
    BackupRestoreEventList::rebuildInstanceForTesting();
    BackupDataManager::getInstance().clearBackupPolicy();
  }
  void TearDown() override {
    BackupDataManager::getInstance().clearBackupPolicy();
    BackupRestoreEventList::rebuildInstanceForTesting();
    SystemDB::destroy();
  }

  // A restart: the process-wide list loads the same file again.
  BackupRestoreEventList& restart() {
    BackupRestoreEventList::rebuildInstanceForTesting();
    return BackupRestoreEventList::getInstance();
  }
  BackupRestoreEventList& list() { return BackupRestoreEventList::getInstance(); }
  // Events added in order; returns their ids.
  std::vector<uint64_t> add(std::vector<BackupRestoreEvent> events) {
    std::vector<uint64_t> ids;
    for (auto& event : events) {
      list().addEvent(event);
      ids.push_back(event.id);
    }
    return ids;
  }
  std::vector<std::string> storedIds() {
    return korvi::testing::SqlitePeer(path_).rows("SELECT id FROM backup_restore_event_table ORDER BY id");
  }

  tolvkit::testing::TempDir dir_;
  std::string path_ = dir_.file("system-db.sqlite");
  tolvkit::testing::RecordingTimeSource clock_{kNow};
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  korvi::testing::LogCapture log_{Logger::DEFAULT_NAME, {"event_list"}};
};

TEST_F(BackupRestoreEventListTest, SelectionOfTheNextDueEvent) {
  BackupRestoreEvent taken;
  EXPECT_FALSE(list().getNextEvent(taken));

  // [backup A deferred, backup B due, restore C due]: A holds B back, C goes.
  const auto ids = add({queued(EVENT_TYPE_BACKUP, kNow + 1), queued(EVENT_TYPE_BACKUP), queued(EVENT_TYPE_RESTORE)});
  BackupRestoreEvent found;
  ASSERT_TRUE(list().findBackupEvent(found));
  EXPECT_EQ(found.id, ids[2]);
  EXPECT_EQ(list().idleEventsForTesting().size(), 3u);
  ASSERT_TRUE(list().getNextEvent(taken));
  EXPECT_EQ(taken.id, ids[2]);
  EXPECT_EQ(list().runningEventForTesting().id, ids[2]);
  EXPECT_TRUE(log_.contains("exclude backup event(policy_id: 41) because of previous backup event(policy_id: 41)"));

  // Nothing else due: false, and the running event stays.
  EXPECT_FALSE(list().getNextEvent(taken));
  EXPECT_EQ(list().runningEventForTesting().id, ids[2]);
  list().removeEvent(taken);
  list().clearIdleEvents();
  EXPECT_TRUE(storedIds().empty());

  // A waiting backup gives way to a restore the service cancels; a retry time of now is due.
  const auto next = add({queued(EVENT_TYPE_BACKUP, kNow), queued(EVENT_TYPE_RESTORE, 0, 9, RUNNING_TASK_CANCELING)});
  ASSERT_TRUE(list().getNextEvent(taken));
  EXPECT_EQ(taken.id, next[1]);
  EXPECT_EQ(taken.next_retry_time, 0u);
  ASSERT_TRUE(list().getNextEvent(taken));  // the other is a restore, so the backup is not held
  EXPECT_EQ(taken.id, next[0]);
}

TEST_F(BackupRestoreEventListTest, ReturnSetsRetryTimeAndStatusPerAction) {
  list().setRetryTimeout(30);
  list().setDisconnectTimeout(1800);
  list().setCustomTimeout(300);
  list().setResumeTimeout(900);
  const struct {
    EventAction action;
    uint32_t retry;
    int32_t status;
  } cases[] = {{EVENT_ACTION_RETRY, kNow + 30, RUNNING_TASK_RUNNING},
               {EVENT_ACTION_DISCONNECTED, kNow + 1800, RUNNING_TASK_PAUSING},
               {EVENT_ACTION_CUSTOM_WAIT, kNow + 300, RUNNING_TASK_RUNNING},
               {EVENT_ACTION_WAIT_UNTIL_STARTED, BackupRestoreEvent::kNeverRetry, RUNNING_TASK_PAUSING},
               {EVENT_ACTION_RESUME_LATER, kNow + 900, RUNNING_TASK_RUNNING},
               {EVENT_ACTION_NO_WAIT, kNow, RUNNING_TASK_RUNNING},
               {EVENT_ACTION_DONE, kNow, RUNNING_TASK_RUNNING}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    add({queued(EVENT_TYPE_RESTORE, 0, 0, RUNNING_TASK_RUNNING)});
    BackupRestoreEvent taken;
    ASSERT_TRUE(list().getNextEvent(taken));
    taken.running_task_status = RUNNING_TASK_WAITING;  // the running copy's status wins
    list().returnEvent(taken, c.action);
    EXPECT_EQ(taken.next_retry_time, c.retry);
    EXPECT_EQ(taken.running_task_status, c.status);
    ASSERT_EQ(list().idleEventsForTesting().size(), 1u);
    EXPECT_EQ(list().idleEventsForTesting().front().next_retry_time, c.retry);
    EXPECT_EQ(list().runningEventForTesting().id, 0u);
    list().clearIdleEvents();
  }

  // Not the running event: nothing happens.
  BackupRestoreEvent stranger = queued(EVENT_TYPE_BACKUP);
  stranger.id = 77;
  list().returnEvent(stranger, EVENT_ACTION_RETRY);
  EXPECT_TRUE(list().idleEventsForTesting().empty());
  EXPECT_EQ(stranger.next_retry_time, 0u);
}

TEST_F(BackupRestoreEventListTest, ReturnedEventGoesBackByItsId) {
  const struct {
    std::vector<uint64_t> idle;
    std::vector<uint64_t> after;
  } cases[] = {{{3, 7, 9}, {3, 5, 7, 9}}, {{2, 3}, {2, 3, 5}}};
  for (const auto& c : cases) {
    SystemDB::removeAllBackupRestoreEvent();
    for (const uint64_t id : c.idle) {
      BackupRestoreEvent event = queued(EVENT_TYPE_RESTORE, BackupRestoreEvent::kNeverRetry);
      event.id = id;
      ASSERT_EQ(SystemDB::addBackupRestoreEvent(event), 0);
    }
    BackupRestoreEvent five = queued(EVENT_TYPE_RESTORE);
    five.id = 5;
    ASSERT_EQ(SystemDB::addBackupRestoreEvent(five), 0);
    BackupRestoreEventList& loaded = restart();
    BackupRestoreEvent taken;
    ASSERT_TRUE(loaded.getNextEvent(taken));
    ASSERT_EQ(taken.id, 5u);
    loaded.returnEvent(taken, EVENT_ACTION_WAIT_UNTIL_STARTED);
    EXPECT_EQ(idsOf(loaded.idleEventsForTesting()), c.after);
  }
}

TEST_F(BackupRestoreEventListTest, MergeHandsTokenAndStatusOverAndDeletesTheDuplicateRow) {
  BackupRestoreEvent runningOne = queued(EVENT_TYPE_BACKUP, 0, 77, RUNNING_TASK_RUNNING);
  runningOne.dedup_stream_token = "token-of-the-run";
  list().addEvent(runningOne);
  BackupRestoreEvent taken;
  ASSERT_TRUE(list().getNextEvent(taken));
  BackupRestoreEvent duplicate = queued(EVENT_TYPE_BACKUP, BackupRestoreEvent::kNeverRetry, 77, RUNNING_TASK_CANCELING);
  duplicate.dedup_stream_token = "token-from-service";
  list().addEvent(duplicate);
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"1", "2"}));

  list().returnEvent(taken, EVENT_ACTION_WAIT_UNTIL_STARTED);
  EXPECT_EQ(taken.dedup_stream_token, "token-from-service");
  EXPECT_EQ(taken.dedup_token_status, 1);
  EXPECT_EQ(taken.running_task_status, RUNNING_TASK_CANCELING);
  EXPECT_EQ(idsOf(list().idleEventsForTesting()), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(log_.contains("Merge event: "));

  // After a restart the service task is queued once.
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(idsOf(restart().idleEventsForTesting()), (std::vector<uint64_t>{1}));
}

TEST_F(BackupRestoreEventListTest, PausedEventsWaitForAnExplicitResume) {
  list().setRetryTimeout(30);
  const auto ids = add({queued(EVENT_TYPE_BACKUP), queued(EVENT_TYPE_RESTORE, kNow + 60)});
  BackupRestoreEvent taken;
  ASSERT_TRUE(list().getNextEvent(taken));
  list().returnEvent(taken, EVENT_ACTION_WAIT_UNTIL_STARTED);
  EXPECT_TRUE(list().isPausedInIdleEventList(41));
  EXPECT_FALSE(list().isPausedInIdleEventList(42));

  list().startIdleEvent({});
  auto idle = list().idleEventsForTesting();
  EXPECT_EQ(idle.front().next_retry_time, BackupRestoreEvent::kNeverRetry);
  EXPECT_EQ(idle.back().next_retry_time, 0u);
  list().removeEventById(ids[1]);
  EXPECT_EQ(storedIds().size(), 2u);  // memory only

  BackupPolicy policy;
  ASSERT_TRUE(list().resumeBackupEventFromPaused(policy));
  EXPECT_EQ(policy.policy_id, 41u);
  EXPECT_FALSE(list().resumeBackupEventFromPaused(policy));
  ASSERT_TRUE(list().getNextEvent(taken));
  EXPECT_EQ(taken.id, ids[0]);
  EXPECT_TRUE(list().hasBackupEvent());

  // The running backup's policy paused by the backup window, as the data manager holds it.
  EXPECT_FALSE(list().isRunningTaskPausing());
  BackupDataManager::getInstance().setPolicyPausedByBackupWindow(41, true);
  EXPECT_TRUE(list().isRunningTaskPausing());
  BackupDataManager::getInstance().setPolicyPausedByBackupWindow(41, false);
}

TEST_F(BackupRestoreEventListTest, ServiceTasksCancelAddAndUpdateEvents) {
  const auto ids = add({queued(EVENT_TYPE_RESTORE, 0, 11), queued(EVENT_TYPE_BACKUP, kNow + 600, 10)});
  BackupRestoreEvent taken;
  ASSERT_TRUE(list().getNextEvent(taken));  // task 11 runs

  // No policy stored: the cancellations stay, nothing is added.
  list().updateEventFromServer({serviceTask(30, 1, RUNNING_TASK_WAITING)});
  EXPECT_TRUE(log_.contains("Failed to get any policy"));
  auto idle = list().idleEventsForTesting();
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle.front().running_task_status, RUNNING_TASK_CANCELING);
  EXPECT_EQ(idle.front().next_retry_time, 0u);
  EXPECT_EQ(list().runningEventForTesting().running_task_status, RUNNING_TASK_CANCELING);
  EXPECT_TRUE(list().isRunningTaskCancelled());

  BackupPolicy stored;
  stored.policy_id = 5;
  BackupDataManager::getInstance().updateBackupPolicy(stored);
  // Task 10 runs now with a token, task 11 (running here) errs, 20 is new, type 3 is ignored.
  DetailRunningTask fresh = serviceTask(20, 1, RUNNING_TASK_WAITING, "new-token");
  fresh.running_task.main_account_id = 123;
  fresh.backup_task.trigger_type = 2;
  list().updateEventFromServer({serviceTask(10, 1, RUNNING_TASK_RUNNING, "tok"), serviceTask(11, 2, RUNNING_TASK_ERROR),
                                fresh, serviceTask(21, 3, RUNNING_TASK_WAITING)});
  idle = list().idleEventsForTesting();
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle.front().running_task_status, RUNNING_TASK_RUNNING);
  EXPECT_EQ(idle.front().dedup_stream_token, "tok");
  const BackupRestoreEvent& added = idle.back();
  EXPECT_EQ(added.id, ids[1] + 1);
  EXPECT_EQ(added.running_task_id, 20u);
  EXPECT_EQ(added.policy.policy_id, 5u);
  EXPECT_EQ(added.main_account_id, "123");
  EXPECT_EQ(added.trigger_type, 2);
  EXPECT_EQ(added.dedup_token_status, 1);
  EXPECT_TRUE(list().isRunningTaskErrorOccured());
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"1", "2", "3"}));

  // An empty list cancels all and adds nothing.
  list().updateEventFromServer({});
  for (const auto& event : list().idleEventsForTesting()) {
    EXPECT_EQ(event.running_task_status, RUNNING_TASK_CANCELING);
    EXPECT_EQ(event.next_retry_time, 0u);
  }
  EXPECT_EQ(list().idleEventsForTesting().size(), 2u);
}

TEST_F(BackupRestoreEventListTest, RunningTaskChangeAgainstTheService) {
  EXPECT_FALSE(list().isRunningTaskChanged({}));
  EXPECT_TRUE(list().isRunningTaskChanged({serviceTask(1, 1, 0)}));
  add({queued(EVENT_TYPE_BACKUP, 0, 1, RUNNING_TASK_WAITING), queued(EVENT_TYPE_RESTORE, 0, 2, RUNNING_TASK_RUNNING)});
  const struct {
    std::vector<DetailRunningTask> tasks;
    bool changed;
  } cases[] = {{{}, true},
               {{serviceTask(2, 2, 1), serviceTask(1, 1, 0)}, false},
               {{serviceTask(1, 1, 0), serviceTask(2, 2, 3)}, true},
               {{serviceTask(1, 1, 0)}, true},
               {{serviceTask(1, 1, 0), serviceTask(2, 2, 1), serviceTask(3, 1, 0)}, true},
               {{serviceTask(1, 1, 0), serviceTask(1, 1, 0), serviceTask(2, 2, 1)}, true}};
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(list().isRunningTaskChanged(cases[i].tasks), cases[i].changed) << i;
}

TEST_F(BackupRestoreEventListTest, RestartBringsEveryEventBackIdleAndIdsContinue) {
  add({queued(EVENT_TYPE_BACKUP), queued(EVENT_TYPE_RESTORE), queued(EVENT_TYPE_BACKUP, kNow + 5)});
  BackupRestoreEvent taken;
  ASSERT_TRUE(list().getNextEvent(taken));
  BackupRestoreEventList& loaded = restart();
  EXPECT_EQ(idsOf(loaded.idleEventsForTesting()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(loaded.runningEventForTesting().id, 0u);
  EXPECT_TRUE(log_.contains("BackupRestoreEventList initial add event: '"));
  BackupRestoreEvent next = queued(EVENT_TYPE_RESTORE);
  loaded.addEvent(next);
  EXPECT_EQ(next.id, 4u);

  loaded.clearAllEvents();
  EXPECT_TRUE(storedIds().empty());
  EXPECT_TRUE(restart().idleEventsForTesting().empty());
}

TEST_F(BackupRestoreEventListTest, DamagedRowsAreSkippedKeptAndNeverOverwritten) {
  BackupRestoreEvent good = queued(EVENT_TYPE_BACKUP);
  good.id = 3;
  ASSERT_EQ(SystemDB::addBackupRestoreEvent(good), 0);
  korvi::testing::SqlitePeer(path_).exec(
      "INSERT INTO backup_restore_event_table (id, context) VALUES (9, '{\"id\":9,');"
      "INSERT INTO backup_restore_event_table (id, context) VALUES (12, '{\"id\":12,\"event_type\":[1]}');");
  BackupRestoreEventList& loaded = restart();
  EXPECT_EQ(idsOf(loaded.idleEventsForTesting()), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(log_.contains("BackupRestoreEventList skips a stored event that does not read back"));
  BackupRestoreEvent taken;
  ASSERT_TRUE(loaded.getNextEvent(taken));
  EXPECT_EQ(taken.id, 3u);
  EXPECT_FALSE(loaded.getNextEvent(taken));

  // New ids go past every stored row, so no insert replaces one.
  BackupRestoreEvent next = queued(EVENT_TYPE_RESTORE);
  loaded.addEvent(next);
  EXPECT_EQ(next.id, 13u);
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"3", "9", "12", "13"}));
}

TEST_F(BackupRestoreEventListTest, AfterAFailedLoadNewIdsStillGoPastStoredRows) {
  for (const uint64_t id : {1, 2, 3}) {
    BackupRestoreEvent event = queued(EVENT_TYPE_BACKUP);
    event.id = id;
    ASSERT_EQ(SystemDB::addBackupRestoreEvent(event), 0);
  }
  SystemDB::destroy();
  BackupRestoreEventList& loaded = restart();
  EXPECT_TRUE(log_.contains("BackupRestoreEventList SystemDB::getBackupRestoreEventList failed"));
  EXPECT_TRUE(loaded.idleEventsForTesting().empty());

  ASSERT_EQ(SystemDB::initialize(path_), 0);
  BackupRestoreEvent next = queued(EVENT_TYPE_RESTORE);
  loaded.addEvent(next);
  EXPECT_EQ(next.id, 4u);
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(idsOf(restart().idleEventsForTesting()), (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST_F(BackupRestoreEventListTest, LogLinesMaskTheDedupTokenButTheRowKeepsIt) {
  const std::string token = "dedup-stream-secret-4711";
  BackupRestoreEvent event = queued(EVENT_TYPE_BACKUP, 0, 5);
  event.dedup_stream_token = token;
  list().addEvent(event);
  BackupRestoreEvent duplicate = event;
  list().addEvent(duplicate);
  BackupRestoreEvent taken;
  ASSERT_TRUE(list().getNextEvent(taken));
  list().returnEvent(taken, EVENT_ACTION_RETRY);
  list().removeEvent(taken);
  BackupRestoreEvent last = event;
  list().addEvent(last);
  restart();

  const std::string text = log_.text();
  for (const char* line : {"Add event: ", "Merge event: ", "Return event: ", "Remove event: ", "initial add event: "})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_NE(korvi::testing::SqlitePeer(path_).value("SELECT context FROM backup_restore_event_table").find(token),
            std::string::npos);
}

}  // namespace
