// Test helper: the process's daemon state over real stores in a temporary folder, put back to a
// just-started, connected daemon before and after each test: a fresh system database with the
// settings service over it, empty event lists, a connection held, the state manager cleared with
// both task-sync flags set, activity logs captured in memory, and a recorded clock.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>

namespace korvi::testing {

class DaemonStateTest : public ::testing::Test {
 protected:
  // Threads that sleep in loops spin on a recorded clock: their tests keep the real one.
  explicit DaemonStateTest(bool recordedClock = true) {
    if (recordedClock) installedClock_.emplace(clock_);
  }

  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dir_.file("system-db.sqlite")), 0);
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
    BackupRestoreEventList::rebuildInstanceForTesting();
    AsyncEventList::getInstance().clearAllEvents();
    resetState();
    ConnectionInfo info;
    info.main_account_id = "main-7";
    info.account_type = "tolv";
    ConnectionManager::getInstance()->setConnectionInfo(info, {});
    ClientLogService::getInstance().setInsertLogDBFn([this](const LogData& log) {
      std::lock_guard<std::mutex> lock(logsMutex_);
      logs_.push_back(log);
      return 0;
    });
    std::list<LogData> drained;
    UploadLogManager::getInstance().getUploadActivityLog(drained);
  }
  void TearDown() override {
    ClientLogService::getInstance().setInsertLogDBFn({});
    ConnectionManager::getInstance()->clearConnectionInfo();
    resetState();
    AsyncEventList::getInstance().clearAllEvents();
    BackupRestoreEventList::rebuildInstanceForTesting();
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    SystemDB::destroy();
  }

  static void resetState() {
    BackupDataManager& state = BackupDataManager::getInstance();
    state.clearStatusData();
    state.clearBackupPolicy();
    state.setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_NONE, Json::Value());
    state.setLastBackupResult(BackupResult());
    state.setServiceAbort(false, ABORT_REASON_NONE);
    state.setDisconnected(false);
    state.setUpdateTaskEventGuardFinished(true);
    state.setUpdateRunningTaskEventGuardFinished(true);
  }

  static BackupRestoreEventList& backups() { return BackupRestoreEventList::getInstance(); }
  static AsyncEventList& asyncEvents() { return AsyncEventList::getInstance(); }
  static BackupDataManager& state() { return BackupDataManager::getInstance(); }

  // Every backup/restore event: the running one (when any) first, then the idle ones in order.
  static std::vector<BackupRestoreEvent> allBackupEvents() {
    std::vector<BackupRestoreEvent> events;
    BackupRestoreEvent running = backups().runningEventForTesting();
    if (running.id != 0) events.push_back(running);
    for (const BackupRestoreEvent& event : backups().idleEventsForTesting()) events.push_back(event);
    return events;
  }
  static std::vector<std::string> asyncTypes() {
    std::vector<std::string> types;
    for (const AsyncEvent& event : asyncEvents().idleEventsForTesting()) types.push_back(event.type);
    return types;
  }
  std::vector<LogData> storedLogs() {
    std::lock_guard<std::mutex> lock(logsMutex_);
    return logs_;
  }
  // The types of the activity logs queued for upload since the test began, oldest first.
  static std::vector<int> uploadedLogTypes() {
    std::vector<int> types;
    for (const LogData& log : UploadLogManager::getInstance().queuedActivitiesForTesting()) types.push_back(log.type);
    return types;
  }
  static std::string setting(const std::string& key) {
    std::string value;
    Cache::KVService::getInstance().get(key, value);
    return value;
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::RecordingTimeSource clock_{1700000000};
  std::optional<tolvkit::testing::ScopedTimeSource> installedClock_;

 private:
  std::mutex logsMutex_;
  std::vector<LogData> logs_;
};

}  // namespace korvi::testing
