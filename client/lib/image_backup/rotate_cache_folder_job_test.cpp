/*
 * Runs the cache rotation job against real folders and a real SQLite database, and checks which
 * folders, rows, log lines and activity entries are left. The fixture stores old records, starts a
 * run of version 6 with chosen base objects, and counts how often the next job is reached. The
 * cases cover folders that are no base, bases whose files changed, folders already gone, refused
 * names, and failures that must end the run.
 */
#include <korvi-daemon/image_backup/rotate_cache_folder_job.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/testing/cache_folders.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

using korvi::backup_testing::backedUpGroup;
using korvi::backup_testing::backedUpVolume;
using korvi::backup_testing::CacheFolderTest;
using korvi::backup_testing::imageKey;
using korvi::backup_testing::kGroupUuid;
using korvi::backup_testing::kVolumeUuid;
using korvi::backup_testing::NextJob;
using korvi::backup_testing::recordOf;
using korvi::backup_testing::RunLog;

// Adds to the shared cache fixture what a rotation needs: stored older records, a running backup
// with base objects, and a counter for the following job.
class RotateCacheFolderTest : public CacheFolderTest {
 protected:
  // The returned id is part of the cache folder's name, so tests need it to find the folder of a
  // record.
  int64_t addRecord(const SnapshotInfo& record) {
    int64_t id = 0;
    EXPECT_EQ(SystemDB::addSnapshot(record, id), 0);
    return id;
  }
  // The run of version 6 with those base objects; its own record holds both images.
  void startRotation(BackupContext& ctx, const Json::Value& baseObjects) {
    startRun(ctx, recordOf(6, {backedUpGroup(kGroupUuid)}, {backedUpVolume(kVolumeUuid)}));
    BackupRestoreEvent event = ctx.getEventInfo();
    // The job lists records by this account id, so it has to be the one the stored records carry.
    event.main_account_id = "main-7";
    event.base_objects = baseObjects;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }
  int rotate(BackupContext& ctx) {
    // Reset here so that next_ tells about the latest call alone: 1 when the job passed control
    // on, 0 when it ended the run itself.
    next_ = 0;
    RotateCacheFolderJob job(new NextJob(next_));
    return job.handle(&ctx);
  }
  // Builds the base object JSON keyed by image key, so {kVolumeUuid, 3} says that the volume's
  // base is version 3.
  static Json::Value bases(const std::vector<std::pair<std::string, int64_t>>& targets) {
    Json::Value objects(Json::objectValue);
    for (const auto& [uuid, version] : targets) objects[imageKey(uuid)]["target_version_id"] = Json::Int64(version);
    return objects;
  }
  int next_ = 0;
};

TEST_F(RotateCacheFolderTest, FoldersThatAreNoBaseGoWithoutACheckAndTheRunsOwnStay) {
  // Version 3 is the volume's base, not the group's; version 4 is no base at all.
  const int64_t old3 = addRecord(recordOf(3, {backedUpGroup(kGroupUuid)}, {backedUpVolume(kVolumeUuid)}));
  const int64_t old4 = addRecord(recordOf(4, {backedUpGroup(kGroupUuid)}, {backedUpVolume(kVolumeUuid)}));
  BackupContext ctx;
  // The group's base is version 5, which has no record here, so the group folders of versions 3
  // and 4 both count as old.
  startRotation(ctx, bases({{kVolumeUuid, 3}, {kGroupUuid, 5}}));
  const int64_t own = ctx.getSnapshotInfo().id;
  for (int64_t id : {old3, old4, own}) {
    for (const std::string& uuid : {kGroupUuid, kVolumeUuid}) {
      writeCaches(folderName(uuid, id), kAll);
      recordFolder(folderName(uuid, id), id);
    }
  }
  // A changed file in folders that are no base makes no difference: they are not looked at.
  damage(path(folderName(kGroupUuid, old3)) + "/interval_data", 10);
  // The run's own folder is damaged too, yet it must stay: its record is skipped before any check.
  damage(path(folderName(kGroupUuid, own)) + "/interval_data", 10);

  RunLog log;
  EXPECT_EQ(rotate(ctx), JobResponse::Done);
  EXPECT_EQ(next_, 1);
  EXPECT_TRUE(std::filesystem::exists(path(folderName(kVolumeUuid, old3))));
  EXPECT_FALSE(storedRows(folderName(kVolumeUuid, old3)).empty());
  // Of the four old folders only the volume's version 3 is a base, which leaves these three to go,
  // with their rows.
  for (const std::string& gone :
       {folderName(kGroupUuid, old3), folderName(kGroupUuid, old4), folderName(kVolumeUuid, old4)}) {
    EXPECT_FALSE(std::filesystem::exists(path(gone))) << gone;
    EXPECT_TRUE(storedRows(gone).empty()) << gone;
  }
  for (const std::string& uuid : {kGroupUuid, kVolumeUuid}) {
    EXPECT_TRUE(std::filesystem::exists(path(folderName(uuid, own))));
    EXPECT_FALSE(storedRows(folderName(uuid, own)).empty());
  }
  // Neither message may appear: the one folder that was checked is intact, and the damaged ones
  // were never hashed.
  EXPECT_FALSE(log.contains("mismatch"));
  EXPECT_FALSE(log.contains("check failed"));
  // An activity entry is written only when a base folder fails its check.
  EXPECT_TRUE(storedLogTypes().empty());
  // A group is one folder: its members are not visited on their own.
  EXPECT_EQ(log.count("remove cache path if exist '" + folderName(kGroupUuid, old4) + "'"), 1);
}

// Takes one base folder through a table of changes and checks whether it is kept, or removed with
// a warning that names the first file that differs.
TEST_F(RotateCacheFolderTest, ABaseFolderStaysWhileItsRecordedFilesMatch) {
  struct Case {
    const char* what;
    // Runs after the cache files are written. Most cases record the hashes first and then alter a
    // file, so that the database holds the state before the change.
    std::function<void(const std::string& folder, int64_t id)> change;
    bool kept;
    std::string file;  // the file the warning names
  };
  const Case cases[] = {
      {"nothing changed", [this](const std::string& f, int64_t id) { recordFolder(f, id); }, true, ""},
      {"no rows at all", [](const std::string&, int64_t) {}, true, ""},
      {"a changed interval byte",
       [this](const std::string& f, int64_t id) {
         recordFolder(f, id);
         damage(path(f) + "/interval_data", 5000);
       },
       false, "interval_data"},
      {"a changed LRU slot",
       [this](const std::string& f, int64_t id) {
         recordFolder(f, id);
         damage(path(f) + "/lru_data_folder/2097152_2048", 7);
       },
       false, "lru_data_folder/2097152_2048"},
      {"a lost file",
       [this](const std::string& f, int64_t id) {
         recordFolder(f, id);
         std::filesystem::remove(path(f) + "/dynamic_interval_index");
       },
       false, "dynamic_interval_index"},
      {"small-write data changed outside its ranges",
       [this](const std::string& f, int64_t id) {
         recordFolder(f, id);
         // Offset 100000 lies outside the ranges that the small-write index lists, so the digest
         // does not change and the folder stays.
         damage(path(f) + "/small_write_data", 100000);
       },
       true, ""},
      {"small-write data changed inside a range",
       [this](const std::string& f, int64_t id) {
         recordFolder(f, id);
         // Offset 200500 falls within an indexed range, so the same kind of damage now changes the
         // digest.
         damage(path(f) + "/small_write_data", 200500);
       },
       false, "small_write_data"},
      {"small-write data recorded over the whole file",
       [this](const std::string& f, int64_t id) {
         recordFolder(f, id);
         korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
         // The file itself is untouched; only the stored hash is replaced by one over the whole
         // file. The job hashes the indexed ranges, so the two differ, which shows that a plain
         // file hash is not accepted for this file.
         peer.exec("UPDATE mac_cache_file_table SET md5 = '" +
                   AgentBackup::Utility::Crypto::HashFileMD5(path(f) + "/small_write_data") +
                   "' WHERE file_path = 'small_write_data'");
       },
       false, "small_write_data"},
  };
  for (const Case& c : cases) {
    // Records and rows of the case before must go, or its records would be rotated along with this
    // one and disturb the log checks.
    ASSERT_EQ(SystemDB::removeAllSnapshot(), 0);
    ASSERT_EQ(SystemDB::clearMacCacheFile(), 0);
    const int64_t base = addRecord(recordOf(3, {backedUpGroup(kGroupUuid)}, {}));
    BackupContext ctx;
    startRotation(ctx, bases({{kGroupUuid, 3}}));
    const std::string folder = folderName(kGroupUuid, base);
    writeCaches(folder, kAll);
    c.change(folder, base);
    // Entries of earlier cases are still stored, so the checks below compare against this count
    // rather than zero.
    const size_t logsBefore = activity().size();

    RunLog log;
    EXPECT_EQ(rotate(ctx), JobResponse::Done) << c.what;
    EXPECT_EQ(std::filesystem::exists(path(folder)), c.kept) << c.what;
    const std::vector<LogData> logs = activity();
    if (c.kept) {
      EXPECT_EQ(logs.size(), logsBefore) << c.what;
      EXPECT_FALSE(log.contains("mismatch")) << c.what;
    } else {
      EXPECT_TRUE(storedRows(folder).empty()) << c.what;
      EXPECT_TRUE(log.contains("WARN") && log.contains("file hash of '" + c.file + "', cur '")) << c.what << log.text();
      EXPECT_TRUE(log.contains("cache folder '" + folder + "' check failed, remove it")) << c.what;
      ASSERT_EQ(logs.size(), logsBefore + 1) << c.what;
      EXPECT_EQ(logs.front().type, 7093) << c.what;
      // The entry names the group's member volumes, joined by a comma. Their names end in the
      // group's UUID with its last character replaced by 1 and 5.
      EXPECT_EQ(logs.front().event["volume_name"].asString(),
                "name-" + kGroupUuid.substr(0, 35) + "1, name-" + kGroupUuid.substr(0, 35) + "5")
          << c.what;
    }
    std::filesystem::remove_all(path(folder));
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
  }
}

// A folder missing on disk must not stop the job: its rows are deleted all the same, and the
// folder after it is still removed.
TEST_F(RotateCacheFolderTest, AFolderAlreadyGoneOnlyWarnsAndItsRowsStillGo) {
  const int64_t old = addRecord(recordOf(2, {}, {backedUpVolume(kVolumeUuid)}));
  const int64_t older = addRecord(recordOf(1, {}, {backedUpVolume(kVolumeUuid)}));
  BackupContext ctx;
  // With no base objects at all, every record but the run's own is up for removal.
  startRotation(ctx, Json::Value(Json::objectValue));
  writeCaches(folderName(kVolumeUuid, old), kInterval);
  recordFolder(folderName(kVolumeUuid, old), old);
  // Only the folder is removed; its rows stay behind and are what the job has to clear.
  std::filesystem::remove_all(path(folderName(kVolumeUuid, old)));
  writeCaches(folderName(kVolumeUuid, older), kInterval);
  recordFolder(folderName(kVolumeUuid, older), older);

  RunLog log;
  EXPECT_EQ(rotate(ctx), JobResponse::Done);
  // Errno 2 is ENOENT, which sets a missing folder apart from one that could not be read.
  EXPECT_TRUE(log.contains("access path '" + path(folderName(kVolumeUuid, old)) + "' fail, errno 2"));
  EXPECT_TRUE(storedRows(folderName(kVolumeUuid, old)).empty());
  EXPECT_FALSE(std::filesystem::exists(path(folderName(kVolumeUuid, older))));
  EXPECT_TRUE(storedRows(folderName(kVolumeUuid, older)).empty());
}

// Guards against deleting a directory that merely looks like a cache folder: the name is refused,
// the directory stays, and the job still ends well.
TEST_F(RotateCacheFolderTest, AFolderNameNotMadeOfTwoUuidsAndARecordIdIsNeverRemoved) {
  SnapshotInfo record = recordOf(2, {}, {backedUpVolume(kVolumeUuid)});
  record.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].image_name = "c1_v3.img";
  const int64_t old = addRecord(record);
  BackupContext ctx;
  startRotation(ctx, Json::Value(Json::objectValue));
  // This is the path the job would reach if it simply joined the image key and the record id.
  const std::string foreign = "c1_v3_" + std::to_string(old);
  std::filesystem::create_directories(path(foreign) + "/kept");

  RunLog log;
  EXPECT_EQ(rotate(ctx), JobResponse::Done);
  EXPECT_TRUE(std::filesystem::exists(path(foreign) + "/kept"));
  EXPECT_TRUE(log.contains("ERROR") && log.contains("refuse cache folder of image key 'c1_v3'")) << log.text();
}

// Plants one fault at a time and checks that the job answers with an error, does not call the next
// job and leaves the rows in place. Each fault is undone before the next, so all cases share one
// record.
TEST_F(RotateCacheFolderTest, FailuresEndTheRun) {
  struct Case {
    const char* what;
    std::string fault;  // SQL planted before the run, or "" for an empty mount path
    std::string undo;
    const char* line;
  };
  const Case cases[] = {
      {"no cache volume", "", "", "cache volume id cannot be insert into db"},
      {"unreadable records", "ALTER TABLE snapshot_table RENAME TO gone", "ALTER TABLE gone RENAME TO snapshot_table",
       "Failed to get snapshots from DB with task id"},
      {"rows that cannot be deleted",
       "CREATE TRIGGER keep BEFORE DELETE ON mac_cache_file_table BEGIN SELECT RAISE(ABORT, 'x'); END;",
       "DROP TRIGGER keep", "remove cache folder failed"},
  };
  const int64_t old = addRecord(recordOf(2, {}, {backedUpVolume(kVolumeUuid)}));
  BackupContext ctx;
  startRotation(ctx, Json::Value(Json::objectValue));
  writeCaches(folderName(kVolumeUuid, old), kInterval);
  recordFolder(folderName(kVolumeUuid, old), old);
  // The trigger fires for each deleted row, so rows must exist for the third case to fail. With
  // the folder gone, the job gets past the removal loop and on to the row deletion.
  std::filesystem::remove_all(path(folderName(kVolumeUuid, old)));  // rows of a folder gone already
  for (const Case& c : cases) {
    korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
    if (c.fault.empty()) {
      // An empty mount path makes the volume lookup fail before any record is read.
      ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, ""), 0);
    } else {
      peer.exec(c.fault);
    }
    RunLog log;
    EXPECT_EQ(rotate(ctx), JobResponse::Error) << c.what;
    EXPECT_EQ(next_, 0) << c.what;
    EXPECT_TRUE(log.contains("ERROR") && log.contains(c.line)) << c.what;
    EXPECT_FALSE(storedRows(folderName(kVolumeUuid, old)).empty()) << c.what;
    if (c.fault.empty()) {
      ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mount_), 0);
    } else {
      peer.exec(c.undo);
    }
  }
  // With all faults undone the same job succeeds, so the errors above came from the faults and the
  // rows could be deleted all along.
  EXPECT_EQ(rotate(ctx), JobResponse::Done);
  EXPECT_TRUE(storedRows(folderName(kVolumeUuid, old)).empty());
}

}  // namespace
