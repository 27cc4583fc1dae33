// Test support of the backup run's tests: a snapshot record of a small Mac and a context over the
// real system and log databases of a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace korvi::backup_testing {

inline APFSVolume layoutVolume(const std::string& uuid, const std::string& identifier, int32_t role,
                               const std::string& imageName, APFSVolumeTYPE type) {
  APFSVolume volume;
  volume.uuid = uuid;
  volume.identifier = identifier;
  volume.alias_name = "name-" + uuid;
  volume.mount_path = "/Volumes/" + uuid;
  volume.role = role;
  volume.image_name = imageName;
  volume.type = type;
  return volume;
}

// Container "c1": group "g1" (system "v1", data "v2") backed up as image c1_g1, stand-alone "v3"
// backed up as c1_v3, and "v4" excluded. The group's snapshot is `groupSnapshot`.
inline SnapshotInfo smallMac(const std::string& groupSnapshot = "korvi-snap-1") {
  SnapshotInfo snapshot;
  APFSContainer container;
  container.uuid = "c1";
  APFSVolumeGroup group;
  group.uuid = "g1";
  group.type = APFSVolumeTYPE::Backup;
  group.image_name = "c1_g1.img";
  group.snapshot_id = groupSnapshot;
  group.apfs_volumes.push_back(layoutVolume("v1", "disk3s1", 1, "c1_g1.img", APFSVolumeTYPE::Backup));
  group.apfs_volumes.push_back(layoutVolume("v2", "disk3s5", 64, "c1_g1.img", APFSVolumeTYPE::Backup));
  container.apfs_volume_groups.push_back(group);
  container.apfs_volumes.push_back(layoutVolume("v3", "disk3s3", 0, "c1_v3.img", APFSVolumeTYPE::Backup));
  container.apfs_volumes.push_back(layoutVolume("v4", "disk3s4", 0, "c1_v4.img", APFSVolumeTYPE::Excluded));
  snapshot.device_spec.disk_layout.apfs_containers.push_back(container);
  snapshot.version_id = 6;
  snapshot.main_account_id = "main-7";
  return snapshot;
}

constexpr uint64_t kRunningTask = 77;

// The lines of the backup run's components.
class RunLog : public korvi::testing::LogCapture {
 public:
  RunLog() : LogCapture(Logger::DEFAULT_NAME, {"running_task_backup", "error_handler"}) {}
};

class BackupRunTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(dir_.file("log-db.sqlite")), 0);
    ClientLogService::getInstance().setInsertLogDBFn(LogDB::insertLog);
  }
  void TearDown() override {
    ClientLogService::getInstance().setInsertLogDBFn({});
    LogDB::destroy();
    DaemonStateTest::TearDown();
  }

  // Stores the record and an event of the running task in the database and gives both to `ctx`.
  void startRun(BackupContext& ctx, SnapshotInfo snapshot = smallMac()) {
    int64_t id = 0;
    ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
    snapshot.id = id;
    ASSERT_EQ(ctx.setSnapshotInfo(snapshot, false), 0);
    BackupRestoreEvent event;
    event.id = 5;
    event.event_type = EVENT_TYPE_BACKUP;
    event.running_task_id = kRunningTask;
    event.snapshot_id = id;
    event.version_id = snapshot.version_id;
    event.first_device_spec_uploaded = true;
    event.consistency_checked = true;
    event.dedup_stream_token = "tok-9f8e7d6c5b4a39281706";
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }

  static ResumeInfo storedResume() {
    ResumeInfo info;
    EXPECT_EQ(SystemDB::getResumeInfo(kRunningTask, info), 0);
    return info;
  }
  static SnapshotInfo storedSnapshot(int64_t id) {
    SnapshotInfo snapshot;
    EXPECT_EQ(SystemDB::getSnapshotByID(id, snapshot), 0);
    return snapshot;
  }
  static BackupRestoreEvent storedEvent() {
    std::list<BackupRestoreEvent> events;
    EXPECT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? BackupRestoreEvent() : events.front();
  }
  // The id of the newest stored activity log; 0 when there is none.
  static uint64_t lastLogId() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    return logs.empty() ? 0 : logs.front().id;
  }
  // The activity logs stored after the one with id `after`, oldest first (at most 100).
  static std::vector<LogData> storedLogsAfter(uint64_t after = 0) {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, after), 0);
    return {logs.rbegin(), logs.rend()};
  }
  static std::vector<int> storedLogTypesAfter(uint64_t after = 0) {
    std::vector<int> types;
    for (const LogData& log : storedLogsAfter(after)) types.push_back(log.type);
    return types;
  }
  // Newest first.
  static std::vector<int> storedLogTypes() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    std::vector<int> types;
    for (const LogData& log : logs) types.push_back(log.type);
    return types;
  }
};

}  // namespace korvi::backup_testing
