// A Mac's image backup end to end, as the daemon runs it from a backup event: the chain of the factory against the
// cloud stand-in and the engine's real worker, the stand-in Mac's container on real bytes (its volume group and a
// volume of its own, a few MiB of files each), the extension's device host loaded by the world's kextload with
// every write of its disks mirrored into a sparse file. A full version, then an incremental one; each stored image
// is restored through the engine and must equal what its disk took, and mount with the snapshot's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/real_worker_world.h>
#include <tolvkit/testing/open_to_others.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/image_backup/cache_folder.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/image_backup_road.h>
#include <korvi-daemon/testing/image_stream_run.h>
#include <korvi-daemon/testing/restored_image.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace image_backup_end_to_end_test {

using korvi::testing::BackedWorld;
using korvi::testing::ImageBackupRoad;
using korvi::testing::StoredImage;
using korvi::testing::unrepeatedBytes;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kVolume = "disk3s8";  // the stand-alone volume of the test

class ImageBackupEndToEndTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  void SetUp() override {
    why_ = ImageBackupRoad::unavailable();
    if (!why_.empty()) GTEST_SKIP() << why_;
    RealWorkerWorld::SetUp();
    cloud().clearScript();
    cloud().clearLog();
    task_ = DedupEngineTest::prepareTask(account(), "target-1", 60);
    services_.emplace(dir_.file("system-db.sqlite"), cloud().baseUrl(), task_, "");
    ASSERT_TRUE(services_->ready());
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(dir_.file("log-db.sqlite")), 0);
    ClientLogService::getInstance().setInsertLogDBFn(LogDB::insertLog);
    ImageBackupRoad::Options options;
    options.folder = dir_.file("road");
    options.hostProgram = KORVI_KEXTHOST_PROGRAM;
    options.gptHeader = KORVI_GPT_HEADER;
    options.volumes = {{kVolume, "Projects", "3C3C3C3C-0000-4000-8000-00000000003C", "/Volumes/Projects", false, {}}};
    std::filesystem::create_directories(options.folder);
    road_ = std::make_unique<ImageBackupRoad>(options);
    BackedWorld& world = road_->world();
    world.writeFile(BackedWorld::kSystem, "System/Library/version.txt", "14.2.1\n");
    world.writeFile(BackedWorld::kData, "Users/anna/notes.txt", "first notes\n");
    world.writeFile(BackedWorld::kData, "Users/anna/clip.bin", unrepeatedBytes(2 * kMiB, 1));
    world.writeFile(kVolume, "src/main.c", "int main() { return 0; }\n");
    world.writeFile(kVolume, "assets/blob.bin", unrepeatedBytes(2 * kMiB, 2));
    world.writeFile(kVolume, "old.txt", "soon gone\n");
  }
  void TearDown() override {
    if (!why_.empty()) return;
    const std::string repository = road_ ? road_->repository() : "";
    services_.reset();  // lets go of the run's stream: its worker ends
    EXPECT_TRUE(ImageBackupRoad::waitForWorkerEnd(repository));
    road_.reset();
    ClientLogService::getInstance().setInsertLogDBFn({});
    LogDB::destroy();
    RealWorkerWorld::TearDown();
  }

  // Restores each stored image; it must equal `expected` (what its disk held) and show the snapshot's files.
  void expectRestoredImages(const std::vector<StoredImage>& images, const std::vector<std::string>& expected,
                            const SnapshotInfo& record, const std::string& tag) {
    auto stream = DedupEngine::API::Restore::createStream(account(), decryptParams());
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(images[i].objectName);
      const std::string restored = dir_.file(tag + "-restored-" + std::to_string(i) + ".img");
      ASSERT_EQ(korvi::testing::restoreToSparseFile(stream, images[i].objectName, restored), "");
      EXPECT_EQ(korvi::testing::compareExtents(restored, expected[i]), "");
      EXPECT_EQ(road_->compareWithSnapshots(restored, record, images[i].key), "");
    }
  }

  // The volume names of the image activity logs of `type` stored so far, oldest first.
  static std::vector<std::string> imageLogs(Korvi::LogType type) {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    std::vector<std::string> names;
    for (auto entry = logs.rbegin(); entry != logs.rend(); ++entry)
      if (entry->type == type) names.push_back(entry->event["volume_name"].asString());
    return names;
  }

  std::string why_;
  tolvkit::AuthInfo task_;
  std::optional<korvi::testing::ImageStreamRun> services_;
  std::unique_ptr<ImageBackupRoad> road_;
};

TEST_F(ImageBackupEndToEndTest, AFullThenAnIncrementalVersionRestoreToTheirDisksAndSnapshots) {
  korvi::backup_testing::RunLog log;
  BackedWorld& world = road_->world();

  // ---- the first version: every image copied in full ----
  BackupContext first;
  ASSERT_EQ(road_->backUp(first, cloud(), 31, Json::Value(Json::objectValue), task_.dedupToken), JobResponse::Done)
      << log.text();
  ImageBackupRoad::markComplete(first);
  const SnapshotInfo firstRecord = first.getSnapshotInfo();
  const std::vector<StoredImage> firstImages = road_->storedImages(first);
  ASSERT_EQ(firstImages.size(), 2u) << log.text();
  for (const StoredImage& image : firstImages) {
    SCOPED_TRACE(image.key);
    EXPECT_FALSE(image.objectName.empty());
    ASSERT_FALSE(image.mirror.empty());
    std::string folder;
    ASSERT_TRUE(CacheFolder::getCacheFolderName(image.key, firstRecord.id, folder));
    EXPECT_TRUE(std::filesystem::is_directory(road_->cacheVolume() + "/" + folder)) << folder;
    std::vector<MacCacheInfo> rows;
    EXPECT_EQ(SystemDB::getMacCacheFile(0, folder, "", rows), 0);
    EXPECT_FALSE(rows.empty()) << folder;
  }
  EXPECT_FALSE(world.snapshots(BackedWorld::kData).empty());
  // Every image's copy that started ended as finished, under its volume's name.
  const std::vector<std::string> started = imageLogs(Korvi::LOG_VOLUME_UPLOAD_STARTED);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(imageLogs(Korvi::LOG_VOLUME_UPLOAD_FINISHED), started);
  EXPECT_TRUE(imageLogs(Korvi::LOG_VOLUME_UPLOAD_FAILED).empty());
  EXPECT_FALSE(world.snapshots(kVolume).empty());
  // The disk caches are block copies of every user's files and the repository holds them in clear: nothing
  // of the cache volume is open to other users.
  EXPECT_EQ(tolvkit::testing::openToOthers(road_->cacheVolume()), "");
  const uint64_t firstUpload = ImageBackupRoad::uploadedBytes(cloud());
  std::vector<std::string> firstMirrors;
  for (const StoredImage& image : firstImages) firstMirrors.push_back(image.mirror);
  expectRestoredImages(firstImages, firstMirrors, firstRecord, "v1");

  // ---- the second version: a few files added, changed and deleted; only the change is copied ----
  world.writeFile(BackedWorld::kData, "Users/anna/new.bin", unrepeatedBytes(kMiB, 3));
  world.writeFile(BackedWorld::kData, "Users/anna/notes.txt", "second notes, longer than the first\n");
  world.writeFile(kVolume, "src/main.c", "int main() { return 1; }\n");
  world.removeFile(kVolume, "old.txt");
  BackupContext second;
  ASSERT_EQ(road_->backUp(second, cloud(), 32, ImageBackupRoad::baseObjectsOf(firstImages, 31), task_.dedupToken),
            JobResponse::Done)
      << log.text();
  EXPECT_TRUE(log.contains("interval cache find and will used for cbt")) << log.text();
  EXPECT_TRUE(log.contains("--fromSnapshot")) << log.text();
  const SnapshotInfo secondRecord = second.getSnapshotInfo();
  const std::vector<StoredImage> secondImages = road_->storedImages(second);
  ASSERT_EQ(secondImages.size(), 2u) << log.text();
  std::vector<std::string> secondExpected;
  for (size_t i = 0; i < secondImages.size(); ++i) {
    ASSERT_EQ(secondImages[i].key, firstImages[i].key);
    ASSERT_FALSE(secondImages[i].mirror.empty());
    EXPECT_NE(secondImages[i].objectName, firstImages[i].objectName);
    // The second disk was rebuilt from the first version: it took only the writes since.
    const std::string expected = dir_.file("v2-expected-" + std::to_string(i) + ".img");
    ASSERT_EQ(korvi::testing::overlayExtents(firstImages[i].mirror, expected), "");
    ASSERT_EQ(korvi::testing::overlayExtents(secondImages[i].mirror, expected), "");
    secondExpected.push_back(expected);
  }
  expectRestoredImages(secondImages, secondExpected, secondRecord, "v2");
  EXPECT_EQ(tolvkit::testing::openToOthers(road_->cacheVolume()), "");
  // About the change (1 MiB of new bytes and a few small files), not the volumes.
  const uint64_t secondUpload = ImageBackupRoad::uploadedBytes(cloud()) - firstUpload;
  EXPECT_GT(firstUpload, 4 * kMiB);
  EXPECT_GT(secondUpload, kMiB);
  EXPECT_LT(secondUpload, 2 * kMiB) << "the first version uploaded " << firstUpload;
}

}  // namespace image_backup_end_to_end_test
