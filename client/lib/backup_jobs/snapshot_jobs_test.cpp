// The run's snapshot steps over the stand-in Mac: a stored version re-mapped or, when none serves,
// new snapshots taken; a lost snapshot handed to its handler; the snapshot rows nothing needs
// any more removed.
#include <korvi-daemon/backup_jobs/prepare_snapshot_job.h>
#include <korvi-daemon/backup_jobs/rotate_snapshot_db_job.h>

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/utility/log_type.h>
#include <korvi-daemon/volume_info/volume_info_manager.h>

#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/backup_world.h>
#include <korvi-daemon/testing/json_text.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::kRunningTask;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;
using korvi::testing::jsonOf;

// A daemon snapshot of the basic Mac's Data volume (disk3s5, "Macintosh HD - Data").
const std::string kName = "com.tolvern.korvibackup.0b7c5d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e";
const std::string kSnapshotUuid = "AB12CD34-EF56-4A78-9B0C-1D2E3F4A5B6C";

class SnapshotJobsTest : public BackupRunTest {
 protected:
  // The record an earlier attempt of version 6 stored over the basic Mac: the boot group from the
  // system's snapshot, its Data member from the daemon's.
  SnapshotInfo storedVersion(SnapshotInfo::SnapshotError error = SnapshotInfo::SnapshotError::None,
                             int64_t version = 6) {
    // Read once: the disk tool of the stand-in is slow.
    if (!layout_) {
      layout_.emplace();
      VolumeInfoManager manager;
      EXPECT_EQ(manager.initialize(*layout_), 0);
    }
    SnapshotInfo info;
    info.device_spec.disk_layout = *layout_;
    APFSContainer& container = info.device_spec.disk_layout.apfs_containers.at(0);
    for (APFSVolume& volume : container.apfs_volumes) volume.type = APFSVolumeTYPE::Unsupported;
    APFSVolumeGroup& group = container.apfs_volume_groups.at(0);
    group.type = APFSVolumeTYPE::Backup;
    group.snapshot_id = "com.apple.os.update-5C3F1B9E2D7A";
    for (APFSVolume& member : group.apfs_volumes) {
      member.type = APFSVolumeTYPE::Unsupported;
      if (member.identifier != "disk3s5") continue;
      member.type = APFSVolumeTYPE::Backup;
      member.snapshot_id = kName;
      member.snapshot_uuid = kSnapshotUuid;
    }
    info.error = error;
    info.version_id = version;
    info.main_account_id = "main-7";
    return info;
  }
  static int64_t addRow(const SnapshotInfo& info) {
    int64_t id = 0;
    EXPECT_EQ(SystemDB::addSnapshot(info, id), 0);
    return id;
  }
  // The run's event of version 6, with no snapshot chosen yet.
  static void newRun(BackupContext& ctx, int32_t triggerType = 2) {
    BackupRestoreEvent event;
    event.id = 5;
    event.event_type = EVENT_TYPE_BACKUP;
    event.running_task_id = kRunningTask;
    event.result_id = 4294967301ULL;  // beyond 32 bits
    event.main_account_id = "main-7";
    event.version_id = 6;
    event.trigger_type = triggerType;
    event.trigger_event = 4;
    event.policy.source_type = 1;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }
  static int prepare(BackupContext& ctx) { return PrepareSnapshotJob().handle(&ctx); }
  static int rotate(BackupContext& ctx) { return RotateSnapshotDBJob().handle(&ctx); }

  std::set<int64_t> rowIds(const std::string& account = "main-7") {
    std::vector<SnapshotInfo> rows;
    EXPECT_EQ(SystemDB::getSnapshotList(account, rows), 0);
    std::set<int64_t> ids;
    for (const SnapshotInfo& row : rows) ids.insert(row.id);
    return ids;
  }

  korvi::backup_testing::BackupWorld world_;
  tolvkit::testing::MacosStandin& mac_ = world_.mac();
  std::optional<DiskLayout> layout_;
};

// Of the version's rows, the first taken without error is the one re-mapped; nothing new is taken.
TEST_F(SnapshotJobsTest, TheFirstErrorFreeRowOfTheVersionIsRemapped) {
  mac_.addSnapshot("disk3s5", kName, kSnapshotUuid);
  addRow(storedVersion(SnapshotInfo::SnapshotError::SnapshotMissing));
  addRow(storedVersion(SnapshotInfo::SnapshotError::None, 5));
  const int64_t chosen = addRow(storedVersion());
  addRow(storedVersion());
  BackupContext ctx;
  newRun(ctx);
  const Json::Value world = mac_.world();

  EXPECT_EQ(prepare(ctx), JobResponse::Done);
  EXPECT_EQ(ctx.getEventInfo().snapshot_id, chosen);
  EXPECT_EQ(storedEvent().snapshot_id, chosen);
  EXPECT_EQ(ctx.getSnapshotInfo().id, chosen);
  EXPECT_EQ(storedSnapshot(chosen).toContentString(), ctx.getSnapshotInfo().toContentString());
  EXPECT_TRUE(storedLogTypes().empty());
  EXPECT_EQ(mac_.world()["containers"], world["containers"]);
}

TEST_F(SnapshotJobsTest, AStoredRecordThatSelectsNothingIsAnError) {
  SnapshotInfo nothing = storedVersion();
  nothing.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].type = APFSVolumeTYPE::Excluded;
  for (APFSVolume& member : nothing.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes) {
    member.type = APFSVolumeTYPE::Excluded;
  }
  addRow(nothing);
  BackupContext ctx;
  newRun(ctx);
  RunLog log;
  EXPECT_EQ(prepare(ctx), JobResponse::Error);
  EXPECT_TRUE(log.contains("no volume / internal need to backup")) << log.text();
  EXPECT_TRUE(storedLogTypes().empty());
}

// A snapshot gone since the earlier attempt: the handler marks the record for a new snapshot and
// the event returns; the next attempt ignores the marked row and takes new snapshots.
TEST_F(SnapshotJobsTest, ALostSnapshotIsTakenAgainInTheNextAttempt) {
  const int64_t lost = addRow(storedVersion());
  BackupContext ctx;
  newRun(ctx);

  EXPECT_EQ(prepare(ctx), JobResponse::Retry);
  const std::vector<LogData> logs = storedLogsAfter();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].type, Korvi::LOG_VOLUME_SNAPSHOT_NOT_FOUND);
  EXPECT_EQ(logs[0].event, jsonOf(R"({"volume_name":"Macintosh HD - Data"})"));
  const SnapshotInfo record = ctx.getSnapshotInfo();
  EXPECT_EQ(record.id, lost);
  EXPECT_EQ(record.error, SnapshotInfo::SnapshotError::SnapshotMissing);
  EXPECT_EQ(storedSnapshot(lost).error, SnapshotInfo::SnapshotError::SnapshotMissing);
  EXPECT_EQ(ctx.getEventInfo().snapshot_id, 0);

  EXPECT_EQ(prepare(ctx), JobResponse::Done);
  const int64_t taken = ctx.getEventInfo().snapshot_id;
  EXPECT_NE(taken, 0);
  EXPECT_NE(taken, lost);
  EXPECT_EQ(rowIds(), (std::set<int64_t>{lost, taken}));
}

TEST_F(SnapshotJobsTest, ANewVersionLogsItsStartAndTakesItsSnapshots) {
  struct Case {
    int32_t triggerType;
    int startLog;
  };
  const Case cases[] = {{2, Korvi::LOG_BACKUP_TASK_STARTED}, {3, Korvi::LOG_BACKUP_TASK_TRIGGERED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.triggerType);
    const uint64_t logMark = lastLogId();
    // A row of the version with an error does not serve.
    addRow(storedVersion(SnapshotInfo::SnapshotError::DeviceSpecInconsistent));
    BackupContext ctx;
    newRun(ctx, c.triggerType);

    EXPECT_EQ(prepare(ctx), JobResponse::Done);
    const std::vector<LogData> logs = storedLogsAfter(logMark);
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0].type, c.startLog);
    EXPECT_EQ(logs[0].event, jsonOf(R"({"trigger_type":)" + std::to_string(c.triggerType) + R"(,"trigger_event":4})"));
    EXPECT_EQ(logs[1].type, Korvi::LOG_RETRIEVING_DEVICE_INFO);
    EXPECT_EQ(logs[1].event, jsonOf(R"({"id":5,"running_task_id":77,"result_id":4294967301})"));

    ServiceStatus status = SERVICE_STATUS_NONE;
    Json::Value data;
    state().getServiceData(BackupDataManager::TYPE_SERVICE, status, data);
    EXPECT_EQ(status, SERVICE_STATUS_TAKING_SNAPSHOT);
    const BackupRestoreEvent event = storedEvent();
    ASSERT_NE(event.snapshot_id, 0);
    EXPECT_EQ(storedSnapshot(event.snapshot_id).version_id, 6);
    SystemDB::removeBackupRestoreEvent(event);
    for (const int64_t id : rowIds()) SystemDB::removeSnapshot(id);
  }
}

// Of the account's rows the run's own and those of the versions its images build on stay.
TEST_F(SnapshotJobsTest, TheRotationKeepsTheRunsRowAndItsBaseVersions) {
  struct Case {
    const char* what;
    const char* baseObjects;
    std::vector<int64_t> versions;  // of the account's other rows, in order
    std::vector<bool> kept;
  };
  const Case cases[] = {
      {"no other rows, no base objects", "null", {}, {}},
      {"named and unnamed versions",
       R"({"b":{"target_version_id":5,"object_id":11},"a":{"target_version_id":3},"c":{"object_id":2}})",
       {4, 5, 3, 2},
       {false, true, true, false}},
      // The service's own values: a target that is no number names no version.
      {"mistyped targets", R"({"a":{"target_version_id":"5"},"b":{"target_version_id":-5},"c":7})", {5}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    newRun(ctx);
    // Rows of any layout: the rotation reads only their ids and versions.
    const auto row = [](int64_t version, const std::string& account = "main-7") {
      SnapshotInfo info = smallMac();
      info.version_id = version;
      info.main_account_id = account;
      return addRow(info);
    };
    const int64_t own = row(6);
    std::vector<int64_t> others;
    for (const int64_t version : c.versions) others.push_back(row(version));
    const int64_t foreignRow = row(4, "main-8");
    BackupRestoreEvent event = ctx.getEventInfo();
    event.snapshot_id = own;
    event.base_objects = jsonOf(c.baseObjects);
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);

    EXPECT_EQ(rotate(ctx), JobResponse::Done);
    std::set<int64_t> expected{own};
    for (size_t i = 0; i < others.size(); ++i) {
      if (c.kept[i]) expected.insert(others[i]);
    }
    EXPECT_EQ(rowIds(), expected);
    EXPECT_EQ(rowIds("main-8"), std::set<int64_t>{foreignRow});
    for (const int64_t id : rowIds()) SystemDB::removeSnapshot(id);
    SystemDB::removeSnapshot(foreignRow);
  }
}

}  // namespace
