#include <korvi-daemon/image_backup/update_cache_db_job.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/image_backup/get_base_snapshot_job.h>
#include <korvi-daemon/image_backup/prepare_cache_folder_job.h>
#include <korvi-daemon/image_backup/rotate_cache_folder_job.h>
#include <korvi-daemon/testing/cache_folders.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

using korvi::backup_testing::BackedCacheVolumeTest;
using korvi::backup_testing::backedUpGroup;
using korvi::backup_testing::backedUpVolume;
using korvi::backup_testing::CacheFolderTest;
using korvi::backup_testing::imageKey;
using korvi::backup_testing::kGroupUuid;
using korvi::backup_testing::kVolumeUuid;
using korvi::backup_testing::NextJob;
using korvi::backup_testing::recordOf;
using korvi::backup_testing::RunLog;

class UpdateCacheDBTest : public CacheFolderTest {
 protected:
  int record(BackupContext& ctx) {
    next_ = 0;
    UpdateCacheDBJob job(new NextJob(next_));
    return job.handle(&ctx);
  }
  std::string md5(const std::string& folder, const std::string& file) const {
    return AgentBackup::Utility::Crypto::HashFileMD5(path(folder) + "/" + file);
  }
  int next_ = 0;
};

TEST_F(UpdateCacheDBTest, EachFolderRecordsItsWholePairsInOrder) {
  struct Case {
    const char* what;
    unsigned kinds;
    std::vector<std::string> removed;  // files taken out after the caches were written
    std::vector<std::string> files;    // the rows' paths
  };
  const std::string slots[] = {"lru_data_folder/2097152_2048", "lru_data_folder/3145728_2048",
                               "lru_data_folder/1048576_2048"};  // most recently stored first
  const Case cases[] = {
      {"an interval pair", kInterval, {}, {"interval_data", "interval_index"}},
      {"interval data without its index",
       kInterval | kDynamic,
       {"interval_index"},
       {"dynamic_interval_data", "dynamic_interval_index"}},
      {"a dynamic index without its data", kDynamic, {"dynamic_interval_data"}, {}},
      {"three LRU slots", kLru, {}, {slots[0], slots[1], slots[2], "lru_index"}},
      {"LRU slots without their index", kLru | kInterval, {"lru_index"}, {"interval_data", "interval_index"}},
      {"a small-write pair", kSmallWrite, {}, {"small_write_data", "small_write_index"}},
      {"small-write data without its index", kSmallWrite, {"small_write_index"}, {}},
      {"everything",
       kAll,
       {},
       {slots[0], slots[1], slots[2], "lru_index", "interval_data", "interval_index", "dynamic_interval_data",
        "dynamic_interval_index", "small_write_data", "small_write_index"}},
      {"an empty folder", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    startRun(ctx, recordOf(6, {}, {backedUpVolume(kVolumeUuid)}));
    const int64_t id = ctx.getSnapshotInfo().id;
    const std::string folder = folderName(kVolumeUuid, id);
    writeCaches(folder, c.kinds);
    for (const std::string& file : c.removed) std::filesystem::remove_all(path(folder) + "/" + file);

    ASSERT_EQ(record(ctx), JobResponse::Done);
    EXPECT_EQ(next_, 1);
    std::vector<MacCacheInfo> rows;
    ASSERT_EQ(SystemDB::getMacCacheFile(0, "", "", rows), 0);
    std::vector<std::string> files;
    for (const MacCacheInfo& row : rows) {
      files.push_back(row.file_path);
      EXPECT_EQ(row.folder, folder);
      EXPECT_EQ(row.snapshot_id, static_cast<uint64_t>(id));
      if (row.file_path == "small_write_data") {
        // Over the indexed ranges only: the rest of the sparse file is never used.
        const std::string data = path(folder) + "/small_write_data";
        EXPECT_EQ(row.md5, AgentBackup::Utility::Crypto::HashFileMD5WithIntervals(
                               data, smallWriteRanges(path(folder) + "/small_write_index")));
        EXPECT_NE(row.md5, md5(folder, "small_write_data"));
      } else {
        EXPECT_EQ(row.md5, md5(folder, row.file_path)) << row.file_path;
      }
      EXPECT_EQ(row.md5.size(), 32u);
    }
    EXPECT_EQ(files, c.files);
    ASSERT_EQ(SystemDB::clearMacCacheFile(), 0);
    std::filesystem::remove_all(path(folder));
  }
}

TEST_F(UpdateCacheDBTest, AnUnreadableFileRecordsNothingOfItsFolderAndStopsTheRun) {
  // The group's folder comes first and is recorded; the volume's holds a folder where its interval
  // data should be, which no reader (root included) can read as a file.
  BackupContext ctx;
  startRun(ctx, recordOf(6, {backedUpGroup(kGroupUuid)}, {backedUpVolume(kVolumeUuid)}));
  const int64_t id = ctx.getSnapshotInfo().id;
  writeCaches(folderName(kGroupUuid, id), kInterval);
  writeCaches(folderName(kVolumeUuid, id), kSmallWrite);
  std::filesystem::create_directories(path(folderName(kVolumeUuid, id)) + "/interval_data");
  tolvkit::testing::writeFile(path(folderName(kVolumeUuid, id)) + "/interval_index", "index");

  RunLog log;
  EXPECT_EQ(record(ctx), JobResponse::Error);
  EXPECT_EQ(next_, 0);
  EXPECT_EQ(storedRows(folderName(kGroupUuid, id)).size(), 2u);
  EXPECT_TRUE(storedRows(folderName(kVolumeUuid, id)).empty());
  EXPECT_TRUE(
      log.contains("cache md5 calculate failed in file '" + path(folderName(kVolumeUuid, id)) + "/interval_data'"));
  EXPECT_TRUE(log.contains("update db of path '" + mount_ + "' '" + folderName(kVolumeUuid, id) + "' failed"));
}

TEST_F(UpdateCacheDBTest, FailuresEndTheRun) {
  BackupContext ctx;
  startRun(ctx, recordOf(6, {}, {backedUpVolume(kVolumeUuid)}));
  const std::string folder = folderName(kVolumeUuid, ctx.getSnapshotInfo().id);
  writeCaches(folder, kInterval);
  {
    korvi::testing::SqlitePeer peer(dir_.file("system-db.sqlite"));
    peer.exec("CREATE TRIGGER keep BEFORE INSERT ON mac_cache_file_table BEGIN SELECT RAISE(ABORT, 'x'); END;");
    RunLog log;
    EXPECT_EQ(record(ctx), JobResponse::Error);
    EXPECT_TRUE(log.contains("add db error in target folder '" + folder + "', next backup might be full backup"));
    peer.exec("DROP TRIGGER keep");
  }
  {
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, ""), 0);
    RunLog log;
    EXPECT_EQ(record(ctx), JobResponse::Error);
    EXPECT_TRUE(log.contains("cache volume mount path cannot be get"));
  }
  {
    SnapshotInfo own = ctx.getSnapshotInfo();
    own.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].image_name = "c1_v3.img";
    ASSERT_EQ(ctx.setSnapshotInfo(own, false), 0);
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, mount_), 0);
    RunLog log;
    EXPECT_EQ(record(ctx), JobResponse::Error);
    EXPECT_TRUE(log.contains("refuse cache folder of image key 'c1_v3'"));
  }
  EXPECT_TRUE(storedRows(folder).empty());
}

// ---- the next run builds on what was recorded ----

class RecordedBaseTest : public BackedCacheVolumeTest {};

TEST_F(RecordedBaseTest, TheNextRunKeepsTheRecordedFolderAndClonesIt) {
  std::filesystem::create_directories(mac_.root() + "/System/Volumes/Preboot");
  // The first run: version 3 backs the volume up from snapshot "korvi-first".
  SnapshotInfo first = recordOf(3, {}, {backedUpVolume(kVolumeUuid, "disk3s2")});
  first.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].snapshot_id = "korvi-first";
  DeviceSpec::Image image;
  image.image_name = imageKey(kVolumeUuid) + ".img";
  first.device_spec.images.push_back(image);
  first.base_images[image.image_name] = BaseImage();
  mac_.addSnapshot("disk3s2", "korvi-first", "77777777-7777-4777-8777-777777777777");
  int64_t firstId = 0;
  {
    BackupContext ctx;
    startRun(ctx, first);
    firstId = ctx.getSnapshotInfo().id;
    ASSERT_TRUE(ctx.initResumeInfo());
    int next = 0;
    PrepareCacheFolderJob prepare(new UpdateCacheDBJob(new NextJob(next)));
    ASSERT_EQ(prepare.handle(&ctx), JobResponse::Done);  // an empty folder: no rows yet
    EXPECT_EQ(next, 1);
    EXPECT_TRUE(storedRows(folderName(kVolumeUuid, firstId)).empty());
    writeCaches(folderName(kVolumeUuid, firstId), kAll);  // what the copy leaves in it
    UpdateCacheDBJob update(new NextJob(next));
    ASSERT_EQ(update.handle(&ctx), JobResponse::Done);
    ASSERT_EQ(SystemDB::updateSnapshotStatus(firstId, "complete"), 0);
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
    SystemDB::removeAllResumeInfo();
  }
  EXPECT_EQ(storedRows(folderName(kVolumeUuid, firstId)).size(), 10u);

  // The second run, version 6, is based on version 3.
  SnapshotInfo second = recordOf(6, {}, {backedUpVolume(kVolumeUuid, "disk3s2")});
  second.device_spec.images.push_back(image);
  BaseImage base;
  base.base_version_id = 3;
  second.base_images[image.image_name] = base;
  BackupContext ctx;
  startRun(ctx, second);
  ASSERT_TRUE(ctx.initResumeInfo());
  BackupRestoreEvent event = ctx.getEventInfo();
  event.main_account_id = "main-7";
  event.link_image = true;
  event.base_objects[imageKey(kVolumeUuid)]["target_version_id"] = 3;
  ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  const auto before = [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path(folderName(kVolumeUuid, firstId)))) {
      if (entry.is_regular_file())
        files.emplace_back(entry.path().filename(), tolvkit::testing::readFile(entry.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto baseFiles = before();

  int next = 0;
  GetBaseSnapshotJob chain(new RotateCacheFolderJob(new PrepareCacheFolderJob(new NextJob(next))));
  RunLog log;
  ASSERT_EQ(chain.handle(&ctx), JobResponse::Done);
  EXPECT_EQ(next, 1);
  EXPECT_TRUE(log.contains("tried clone from")) << log.text();
  EXPECT_EQ(before(), baseFiles);  // the base stays as recorded
  EXPECT_EQ(storedRows(folderName(kVolumeUuid, firstId)).size(), 10u);
  const std::string clone = path(folderName(kVolumeUuid, ctx.getSnapshotInfo().id));
  std::vector<std::pair<std::string, std::string>> cloned;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(clone)) {
    if (entry.is_regular_file()) cloned.emplace_back(entry.path().filename(), tolvkit::testing::readFile(entry.path()));
  }
  std::sort(cloned.begin(), cloned.end());
  EXPECT_EQ(cloned, baseFiles);
  EXPECT_EQ(ctx.getSnapshotInfo().device_spec.images[0].current_reference_count, 1);
}

}  // namespace
