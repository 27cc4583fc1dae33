#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/image_backup/check_device_spec_consistency_job.h>
#include <korvi-daemon/image_backup/get_base_snapshot_job.h>
#include <korvi-daemon/image_backup/rotate_snapshot_job.h>
#include <korvi-daemon/snapshot/snapshot_run.h>
#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/cache_folders.h>
#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include <korvi-daemon/volume_info/volume_info_manager.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::RunLog;

// Puts a counting job behind J, so that `nextRuns` tells whether J passed control on: the tests
// expect 1 with Done and 0 with Retry or Error.
template <class J>
int runJob(BackupContext& ctx, int& nextRuns) {
  J job(new korvi::backup_testing::NextJob(nextRuns));
  return job.handle(&ctx);
}

// Shared base of the three fixtures below. Faults are planted through a second connection to the
// database file, so the jobs meet them as ordinary failed statements.
class SnapshotJobsTest : public BackupRunTest {
 protected:
  // A faulting trigger on `table` for `operation` ("INSERT", "UPDATE").
  void failWrites(const std::string& table, const std::string& operation) {
    // The trigger aborts the statement before a row changes, while reads still work. Its name
    // comes from both arguments, as in fail_snapshot_table_UPDATE; a DROP TRIGGER has to spell it
    // the same way, and planting the same pair twice without a drop is an SQL error.
    korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
    peer.exec("CREATE TRIGGER fail_" + table + "_" + operation + " BEFORE " + operation + " ON " + table +
              " BEGIN SELECT RAISE(ABORT, 'planted'); END;");
  }
};

// ---- the recorded layout against the disks ----

class ConsistencyTest : public SnapshotJobsTest {
 protected:
  // The world's layout as the snapshot run records it, with what a run fills in.
  SnapshotInfo recordOfWorld() {
    // The basic world reads the same in every test: read once, it keeps the suite short.
    static const DiskLayout layout = [] {
      DiskLayout read;
      // This runs once per process, on the first call, so that caller must still have the
      // unchanged world. Later calls get the kept copy whatever the world looks like by then,
      // which is why the tests call recordOfWorld before they change a container.
      VolumeInfoManager manager;
      EXPECT_EQ(Snapshot::retryDiskLayoutInit(manager, read), 0);
      return read;
    }();
    // Repeated on each call: a failed first reading is kept too, and without containers the loops
    // below would change nothing.
    EXPECT_FALSE(layout.apfs_containers.empty());
    SnapshotInfo record;
    record.device_spec.disk_layout = layout;
    record.version_id = 6;
    record.main_account_id = "main-7";
    for (APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      // Used space moves while a Mac is running, so the check must not take a different number
      // here for a changed disk.
      container.used_size += 4096;
      for (APFSVolumeGroup& group : container.apfs_volume_groups) {
        group.type = APFSVolumeTYPE::Backup;
        group.image_name = container.uuid + "_" + group.uuid + ".img";
        group.snapshot_id = "korvi-snap-4";
        for (APFSVolume& volume : group.apfs_volumes) fillRun(volume);
      }
      for (APFSVolume& volume : container.apfs_volumes) {
        fillRun(volume);
        // Has to follow fillRun, which sets the type to Backup.
        volume.type = APFSVolumeTYPE::Unsupported;
        volume.exclude_reason = ExcludeReason::UnsupportedRole;
      }
    }
    return record;
  }
  // Gives a volume values that a run fills in, so that the record no longer equals a fresh reading
  // field by field. used_size is added to, not set, so it differs from the disks whatever they
  // report.
  static void fillRun(APFSVolume& volume) {
    volume.type = APFSVolumeTYPE::Backup;
    volume.used_size += 512;
    volume.image_name = "x.img";
    volume.snapshot_id = "korvi-snap-4";
    volume.snapshot_uuid = "11111111-2222-4333-8444-555555555555";
    volume.mount_path = "/private/tmp/snap-mount";
  }
  // Changes the world's first container.
  void changeContainer(const std::function<void(Json::Value&)>& change) {
    Json::Value world = mac_.world();
    change(world["containers"][0]);
    mac_.setWorld(world);
  }
  void startUnchecked(BackupContext& ctx, const SnapshotInfo& record) {
    startRun(ctx, record);
    BackupRestoreEvent event = ctx.getEventInfo();
    // startRun leaves the flag set, and with it set the job passes straight on without looking at
    // the disks.
    event.consistency_checked = false;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::FixedDeviceInfo device_{"14.2.1-x64-arm"};
};

// Used sizes, types, image names and snapshot ids differ from the disks here, but the layout
// itself does not, so the job is Done. The flag is read back from storage, and the empty status
// shows that the record was not marked for a retake, which would read "error".
TEST_F(ConsistencyTest, ALayoutThatDiffersOnlyInWhatARunFillsInIsConsistentAndRemembered) {
  BackupContext ctx;
  startUnchecked(ctx, recordOfWorld());
  int next = 0;
  EXPECT_EQ(runJob<CheckDeviceSpecConsistencyJob>(ctx, next), JobResponse::Done);
  EXPECT_EQ(next, 1);
  EXPECT_TRUE(storedEvent().consistency_checked);
  EXPECT_EQ(storedSnapshot(ctx.getSnapshotInfo().id).status, "");
}

// Each case differs from the record in one respect only, and each must lead to Retry. The old
// record is then closed with the error DeviceSpecInconsistent, and the stored event no longer
// points to it: its snapshot_id is 0 and the check still counts as not done.
TEST_F(ConsistencyTest, ChangedDisksRetakeTheSnapshot) {
  struct Case {
    const char* what;
    std::function<void(Json::Value&)> change;
  };
  const Case cases[] = {
      {"a renamed volume", [](Json::Value& c) { c["volumes"][3]["name"] = "VM2"; }},
      {"an added volume",
       [](Json::Value& c) {
         // Starts from the fourth volume to get a complete entry, then replaces identifier, uuid,
         // name and mount point so that it counts as a volume of its own.
         Json::Value v = c["volumes"][3];
         v["identifier"] = "disk3s7";
         v["uuid"] = "7F7A8B9C-0D1E-4F2A-3B4C-5D6E7F8A9CCC";
         v["name"] = "Work";
         v["mount_point"] = "/Volumes/Work";
         c["volumes"].append(v);
       }},
      {"a removed volume", [](Json::Value& c) { c["volumes"].resize(3); }},
      {"a changed role", [](Json::Value& c) { c["volumes"][2]["roles"][0] = "Recovery"; }},
      {"a resized container", [](Json::Value& c) { c["ceiling"] = Json::UInt64(c["ceiling"].asUInt64() + 4096); }},
  };
  const Json::Value original = mac_.world();
  for (const Case& c : cases) {
    // The record always holds the layout that was read first, so a change left over from an
    // earlier case would make this one inconsistent whatever its own change did.
    mac_.setWorld(original);
    BackupContext ctx;
    startUnchecked(ctx, recordOfWorld());
    changeContainer(c.change);
    int next = 0;
    RunLog log;
    EXPECT_EQ(runJob<CheckDeviceSpecConsistencyJob>(ctx, next), JobResponse::Retry) << c.what;
    EXPECT_EQ(next, 0) << c.what;
    EXPECT_TRUE(log.contains("disklayout inconsistency, retake snapshot")) << c.what;
    const SnapshotInfo stored = storedSnapshot(ctx.getSnapshotInfo().id);
    EXPECT_EQ(stored.status, "error") << c.what;
    EXPECT_EQ(stored.error, SnapshotInfo::SnapshotError::DeviceSpecInconsistent) << c.what;
    EXPECT_FALSE(storedEvent().consistency_checked) << c.what;
    EXPECT_EQ(storedEvent().snapshot_id, 0) << c.what;
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

// Retry depends on the old record being marked. The same renamed volume that leads to Retry above
// ends in Error once that update is refused.
TEST_F(ConsistencyTest, AFailedRetakeIsAnError) {
  BackupContext ctx;
  startUnchecked(ctx, recordOfWorld());
  changeContainer([](Json::Value& c) { c["volumes"][3]["name"] = "VM2"; });
  failWrites("snapshot_table", "UPDATE");  // the record cannot be marked for the new snapshot
  int next = 0;
  EXPECT_EQ(runJob<CheckDeviceSpecConsistencyJob>(ctx, next), JobResponse::Error);
  EXPECT_EQ(next, 0);
}

TEST_F(ConsistencyTest, AFailedStoreOfTheCheckIsAnError) {
  BackupContext ctx;
  startUnchecked(ctx, recordOfWorld());
  // Both ways of writing the row are blocked, so it does not matter which one the store uses. The
  // triggers come after startUnchecked, whose own writes must still succeed.
  failWrites("backup_restore_event_table", "INSERT");
  failWrites("backup_restore_event_table", "UPDATE");
  int next = 0;
  RunLog log;
  EXPECT_EQ(runJob<CheckDeviceSpecConsistencyJob>(ctx, next), JobResponse::Error);
  EXPECT_EQ(next, 0);
  EXPECT_TRUE(log.contains("failed to update event info"));
  // The context keeps the old flag as well, so memory does not claim a check that storage never
  // recorded.
  EXPECT_FALSE(ctx.getEventInfo().consistency_checked);
}

// A layout that cannot be read is not a changed layout: the answer is Error instead of Retry, and
// the check stays open.
TEST_F(ConsistencyTest, AnUnreadableLayoutIsAnError) {
  BackupContext ctx;
  startUnchecked(ctx, recordOfWorld());
  // The reading's first step fails, in each of its tries.
  mac_.addFault("diskutil", {"info", "-plist", "/"}, 1, "", "Could not find disk\n");
  int next = 0;
  RunLog log;
  EXPECT_EQ(runJob<CheckDeviceSpecConsistencyJob>(ctx, next), JobResponse::Error);
  EXPECT_EQ(next, 0);
  EXPECT_TRUE(log.contains("Cannot initialize VolumeInfoManager"));
  EXPECT_FALSE(storedEvent().consistency_checked);
}

TEST_F(ConsistencyTest, ACheckedRunSkipsTheCheck) {
  BackupContext ctx;
  startRun(ctx, recordOfWorld());  // consistency_checked already set
  changeContainer([](Json::Value& c) { c["volumes"].resize(2); });
  // Calls made during the setup must not count against the job.
  mac_.clearCalls();
  int next = 0;
  EXPECT_EQ(runJob<CheckDeviceSpecConsistencyJob>(ctx, next), JobResponse::Done);
  EXPECT_EQ(next, 1);
  EXPECT_TRUE(mac_.calls().empty());
  EXPECT_EQ(storedSnapshot(ctx.getSnapshotInfo().id).status, "");
}

// ---- base links ----

class BaseLinkTest : public SnapshotJobsTest {
 protected:
  // Records of the account in table order: version 3 "error", "partial_success", "complete";
  // version 4 only "error" and "cancel"; the run's own record last.
  void SetUp() override {
    SnapshotJobsTest::SetUp();
    const std::vector<std::pair<int64_t, std::string>> rows = {
        {3, "error"}, {3, "partial_success"}, {3, "complete"}, {4, "error"}, {4, "cancel"}};
    for (const auto& [version, status] : rows) {
      SnapshotInfo record;
      record.version_id = version;
      record.status = status;
      record.main_account_id = "main-7";
      int64_t id = 0;
      ASSERT_EQ(SystemDB::addSnapshot(record, id), 0);
      // Keeps the order of `rows`: ids_[1] is the "partial_success" record of version 3 and
      // ids_[2] its "complete" one.
      ids_.push_back(id);
    }
  }
  // The run with base images of versions 3, 4 and 9 (no record), and the given flags.
  void startLinked(BackupContext& ctx, bool link, bool full, int32_t eventType = EVENT_TYPE_BACKUP) {
    SnapshotInfo record;
    record.version_id = 6;
    record.main_account_id = "main-7";
    for (const auto& [name, version] :
         {std::pair<const char*, int64_t>{"c_a.img", 3}, {"c_b.img", 4}, {"c_c.img", 9}}) {
      BaseImage base;
      // Object id and path follow from the version, 43 and "object-3" for version 3, so a test can
      // tell an entry that was kept from one that was reset. base_snapshot_id is left at its
      // default for the job to fill.
      base.object_id = 40 + version;
      base.base_version_id = version;
      base.image_path = "object-" + std::to_string(version);
      record.base_images[name] = base;
    }
    startRun(ctx, record);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.main_account_id = "main-7";
    event.link_image = link;
    event.full_backup = full;
    event.event_type = eventType;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }

  std::vector<int64_t> ids_;
};

// With links on and no full backup, the image on version 3 gets ids_[1]: the "error" record before
// it is passed over, and the "complete" one after it is not preferred. A full backup keeps the
// entry but has 0 as its snapshot id. With links off, even this image is reset.
TEST_F(BaseLinkTest, OnlyAFinishedRecordOfTheBaseVersionIsLinked) {
  const BaseImage reset;
  struct Case {
    bool link;
    bool full;
    int64_t linkedA;  // base_snapshot_id of the image on version 3; -2: reset
  };
  const Case cases[] = {
      {false, false, -2},
      {false, true, -2},
      {true, true, 0},
      {true, false, 0},  // the first finished record's id, filled in below
  };
  for (Case c : cases) {
    // Only a linked run that is not a full backup expects a real record id; the full one keeps the
    // 0 from the table.
    if (c.link && !c.full) c.linkedA = ids_[1];
    BackupContext ctx;
    startLinked(ctx, c.link, c.full);
    int next = 0;
    EXPECT_EQ(runJob<GetBaseSnapshotJob>(ctx, next), JobResponse::Done);
    EXPECT_EQ(next, 1);
    const std::string what = std::string("link ") + (c.link ? "on" : "off") + ", full " + (c.full ? "on" : "off");
    // The job has to bring the context and the stored row to the same state, so both go through
    // the same checks.
    for (const SnapshotInfo& record : {ctx.getSnapshotInfo(), storedSnapshot(ctx.getSnapshotInfo().id)}) {
      const BaseImage& a = record.base_images.at("c_a.img");
      if (c.linkedA == -2) {
        // Comparing the JSON checks all serialised fields against their defaults at once, not just
        // the snapshot id.
        EXPECT_EQ(a.toJson(), reset.toJson()) << what;
      } else {
        EXPECT_EQ(a.base_snapshot_id, c.linkedA) << what;
        EXPECT_EQ(a.base_version_id, 3) << what;
        EXPECT_EQ(a.object_id, 43u) << what;
        EXPECT_EQ(a.image_path, "object-3") << what;
      }
      // No finished record of version 4, none at all of version 9.
      EXPECT_EQ(record.base_images.at("c_b.img").toJson(), reset.toJson()) << what;
      EXPECT_EQ(record.base_images.at("c_c.img").toJson(), reset.toJson()) << what;
    }
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

// The restore event needs no fault, as its type alone is refused. The other two cases let one
// store fail each, and the log line tells which of them stopped the job.
TEST_F(BaseLinkTest, AFailedStoreOrAnotherEventTypeIsAnError) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> faults;
    int32_t eventType;
    const char* line;
  };
  const Case cases[] = {
      {"a restore event", {}, EVENT_TYPE_RESTORE, "Not support event type"},
      {"the event cannot be stored",
       {{"backup_restore_event_table", "INSERT"}, {"backup_restore_event_table", "UPDATE"}},
       EVENT_TYPE_BACKUP,
       "Failed to update event"},
      {"the record cannot be stored", {{"snapshot_table", "UPDATE"}}, EVENT_TYPE_BACKUP, "Failed to update snapshot"},
  };
  for (const Case& c : cases) {
    BackupContext ctx;
    startLinked(ctx, true, false, c.eventType);
    // Planted only after startLinked, which writes to the same tables.
    for (const auto& [table, operation] : c.faults) failWrites(table, operation);
    int next = 0;
    RunLog log;
    EXPECT_EQ(runJob<GetBaseSnapshotJob>(ctx, next), JobResponse::Error) << c.what;
    EXPECT_EQ(next, 0) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what;
    // Nothing linked in the table.
    EXPECT_EQ(storedSnapshot(ctx.getSnapshotInfo().id).base_images.at("c_a.img").base_snapshot_id, -1) << c.what;
    korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
    // The triggers stay in the database beyond the context and would make the setup of the next
    // case fail.
    for (const auto& [table, operation] : c.faults) peer.exec("DROP TRIGGER fail_" + table + "_" + operation);
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

// ---- snapshots of earlier runs ----

const std::string kDataUuid = "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88";  // disk3s5 of the basic world
// The basic world already has this snapshot on the data volume. It belongs to no record, so
// rotation has to leave it alone in each case.
const std::string kTimeMachine = "com.apple.TimeMachine.2026-12-14-100000.local";

class SnapshotRotationTest : public SnapshotJobsTest {
 protected:
  void SetUp() override {
    SnapshotJobsTest::SetUp();
    for (const char* path : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
      std::filesystem::create_directories(mac_.root() + path);
    }
  }
  // A record of `version` whose snapshot `name` is on the data volume, stored, and the snapshot made.
  int64_t addRecord(int64_t version, const std::string& name, const std::string& uuid) {
    mac_.addSnapshot("disk3s5", name, uuid);
    SnapshotInfo record;
    record.version_id = version;
    record.status = "complete";
    record.main_account_id = "main-7";
    APFSContainer container;
    APFSVolume volume;
    volume.uuid = kDataUuid;
    volume.type = APFSVolumeTYPE::Backup;
    volume.snapshot_id = name;
    container.apfs_volumes.push_back(volume);
    record.device_spec.disk_layout.apfs_containers.push_back(container);
    int64_t id = 0;
    EXPECT_EQ(SystemDB::addSnapshot(record, id), 0);
    return id;
  }
  std::vector<std::string> dataSnapshots() const {
    std::vector<std::string> names;
    // Kept in a local because the loops hold references into it.
    const Json::Value world = mac_.world();
    for (const Json::Value& v : world["containers"][0]["volumes"]) {
      if (v["identifier"].asString() != "disk3s5") continue;
      for (const Json::Value& s : v["snapshots"]) names.push_back(s["name"].asString());
    }
    return names;
  }
  // The run owns version 6's record "korvi-own"; "korvi-base" (version 3) and "korvi-old"
  // (version 2) are earlier ones.
  void startRotation(BackupContext& ctx, const Json::Value& baseObjects) {
    addRecord(3, "korvi-base", "11111111-1111-4111-8111-111111111111");
    addRecord(2, "korvi-old", "22222222-2222-4222-8222-222222222222");
    // Only the snapshot is made here, as the run's record goes in through startRun. Together with
    // the Time Machine one the data volume now holds four snapshots.
    mac_.addSnapshot("disk3s5", "korvi-own", "33333333-3333-4333-8333-333333333333");
    SnapshotInfo own;
    own.version_id = 6;
    own.main_account_id = "main-7";
    APFSContainer container;
    APFSVolume volume;
    volume.uuid = kDataUuid;
    volume.type = APFSVolumeTYPE::Backup;
    volume.snapshot_id = "korvi-own";
    container.apfs_volumes.push_back(volume);
    own.device_spec.disk_layout.apfs_containers.push_back(container);
    startRun(ctx, own);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.main_account_id = "main-7";
    // Passed on unchecked, so that a test can also hand in base objects of the wrong shape.
    event.base_objects = baseObjects;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }

  tolvkit::testing::MacosStandin mac_;
};

// The base names version 3, so "korvi-base" stays, while "korvi-old" of version 2 is named by
// nobody and goes. In the other three cases no usable base is left and "korvi-base" goes too, yet
// the job still ends with Done.
TEST_F(SnapshotRotationTest, TheRunsOwnAndItsBasesKeepTheirSnapshots) {
  struct Case {
    const char* what;
    Json::Value baseObjects;
    std::vector<std::string> left;
  };
  Json::Value bases;
  bases["9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44_" + kDataUuid]["target_version_id"] = 3;
  Json::Value textTarget;
  // The text "3" is not converted to a number: "korvi-base" has version 3 and is deleted all the
  // same.
  textTarget["k"]["target_version_id"] = "3";
  const Case cases[] = {
      {"a base of version 3", bases, {kTimeMachine, "korvi-base", "korvi-own"}},
      {"no base objects", Json::Value(Json::objectValue), {kTimeMachine, "korvi-own"}},
      {"base objects not an object", Json::Value(Json::arrayValue), {kTimeMachine, "korvi-own"}},
      {"a target that is not a number", textTarget, {kTimeMachine, "korvi-own"}},
  };
  const Json::Value original = mac_.world();
  for (const Case& c : cases) {
    mac_.setWorld(original);
    // Each case stores versions 3 and 2 again; rows left from the case before would stand beside
    // them.
    ASSERT_EQ(SystemDB::removeAllSnapshot(), 0);
    BackupContext ctx;
    startRotation(ctx, c.baseObjects);
    int next = 0;
    EXPECT_EQ(runJob<RotateSnapshotJob>(ctx, next), JobResponse::Done) << c.what;
    EXPECT_EQ(next, 1) << c.what;
    std::vector<std::string> left = dataSnapshots();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.what;
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

// Rotation only clears up after earlier runs, so snapshots that cannot be deleted are no reason to
// give up the current backup.
TEST_F(SnapshotRotationTest, FailedDeletionsNeverStopTheRun) {
  BackupContext ctx;
  startRotation(ctx, Json::Value(Json::objectValue));
  mac_.addFault("diskutil", {"apfs"}, 1, "", "failed\n");
  int next = 0;
  EXPECT_EQ(runJob<RotateSnapshotJob>(ctx, next), JobResponse::Done);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(dataSnapshots().size(), 4u);  // nothing deleted
}

TEST_F(SnapshotRotationTest, UnreadableRecordsAreAnError) {
  BackupContext ctx;
  startRotation(ctx, Json::Value(Json::objectValue));
  korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
  // Without its table the query fails instead of coming back empty. The job must not take that for
  // "no records": it ends with Error and leaves all four snapshots in place.
  peer.exec("ALTER TABLE snapshot_table RENAME TO gone");
  int next = 0;
  RunLog log;
  EXPECT_EQ(runJob<RotateSnapshotJob>(ctx, next), JobResponse::Error);
  EXPECT_EQ(next, 0);
  EXPECT_TRUE(log.contains("Failed to get snapshots from DB with task id"));
  EXPECT_EQ(dataSnapshots().size(), 4u);
}

}  // namespace
