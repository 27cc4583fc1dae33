// A Mac's image backup end to end, as the daemon runs it from a backup event: the chain of the factory against the
// cloud stand-in and the engine's real worker, the stand-in Mac's container on real bytes (its volume group and a
// volume of its own, a few MiB of files each), the extension's device host loaded by the world's kextload with
// every write of its disks mirrored into a sparse file. A full version, then an incremental one; each stored image
// is restored through the engine and must equal what its disk took, and mount with the snapshot's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/real_worker_world.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/image_backup/cache_folder.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/image_backup_road.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace image_backup_end_to_end_test {

using korvi::testing::BackedWorld;
using korvi::testing::ImageBackupRoad;
using korvi::testing::unrepeatedBytes;
using StoredImage = ImageBackupRoad::StoredImage;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kVolume = "disk3s8";  // the stand-alone volume of the test
constexpr const char* kVolumeName = "Projects";

class ImageBackupEndToEndTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  void SetUp() override {
    why_ = ImageBackupRoad::unavailable();
    if (!why_.empty()) GTEST_SKIP() << why_;
    RealWorkerWorld::SetUp();
    cloud().clearScript();
    cloud().clearLog();
    ImageBackupRoad::Options options;
    options.folder = dir_.path();
    options.cloud = &cloud();
    options.task = DedupEngineTest::prepareTask(account(), "target-1", 60);
    options.volumes = {{kVolume,
                        kVolumeName,
                        "3C3C3C3C-0000-4000-8000-00000000003C",
                        std::string("/Volumes/") + kVolumeName,
                        false,
                        {}}};
    options.containerMiB = 160;
    options.gptHeader = KORVI_GPT_HEADER;
    options.hostProgram = KORVI_KEXTHOST_PROGRAM;
    road_ = std::make_unique<ImageBackupRoad>(options);
    world().writeFile(BackedWorld::kSystem, "System/Library/version.txt", "14.2.1\n");
    world().writeFile(BackedWorld::kData, "Users/anna/notes.txt", "first notes\n");
    world().writeFile(BackedWorld::kData, "Users/anna/clip.bin", unrepeatedBytes(2 * kMiB, 1));
    world().writeFile(kVolume, "src/main.c", "int main() { return 0; }\n");
    world().writeFile(kVolume, "assets/blob.bin", unrepeatedBytes(2 * kMiB, 2));
    world().writeFile(kVolume, "old.txt", "soon gone\n");
  }
  void TearDown() override {
    if (!why_.empty()) return;
    if (road_ != nullptr) {
      EXPECT_TRUE(road_->stopRun());
    }
    road_.reset();
    RealWorkerWorld::TearDown();
  }

  BackedWorld& world() { return road_->world(); }
  // Restores each stored image and checks it against `expected` (its disk's content) and the snapshot's files.
  void expectRestoredImages(const std::vector<StoredImage>& images, const std::vector<std::string>& expected,
                            const SnapshotInfo& record, const std::string& tag) {
    auto stream = DedupEngine::API::Restore::createStream(account(), decryptParams());
    EXPECT_EQ(road_->checkVersion(stream, images, expected, record, tag), "");
  }

  std::string why_;
  std::unique_ptr<ImageBackupRoad> road_;
};

TEST_F(ImageBackupEndToEndTest, AFullThenAnIncrementalVersionRestoreToTheirDisksAndSnapshots) {
  korvi::backup_testing::RunLog log;
  std::vector<std::string> seenMirrors;

  // ---- the first version: every image copied in full ----
  BackupContext first;
  ASSERT_EQ(road_->backUp(first, 31, Json::Value(Json::objectValue)), JobResponse::Done) << log.text();
  // The service's answer to the run's finish marks the version complete (the handler stores it): a base from now.
  SnapshotInfo finished = first.getSnapshotInfo();
  finished.status = "complete";
  ASSERT_EQ(first.setSnapshotInfo(finished, true), 0);
  const SnapshotInfo firstRecord = first.getSnapshotInfo();
  const std::vector<StoredImage> firstImages = road_->storedImages(first, seenMirrors);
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
  EXPECT_FALSE(world().snapshots(BackedWorld::kData).empty());
  EXPECT_FALSE(world().snapshots(kVolume).empty());
  const uint64_t firstUpload = road_->uploadedBytes();
  std::vector<std::string> firstMirrors;
  for (const StoredImage& image : firstImages) firstMirrors.push_back(image.mirror);
  expectRestoredImages(firstImages, firstMirrors, firstRecord, "v1");

  // ---- the second version: a few files added, changed and deleted; only the change is copied ----
  world().writeFile(BackedWorld::kData, "Users/anna/new.bin", unrepeatedBytes(kMiB, 3));
  world().writeFile(BackedWorld::kData, "Users/anna/notes.txt", "second notes, longer than the first\n");
  world().writeFile(kVolume, "src/main.c", "int main() { return 1; }\n");
  world().removeFile(kVolume, "old.txt");
  BackupContext second;
  ASSERT_EQ(road_->backUp(second, 32, ImageBackupRoad::baseObjectsOf(firstImages, 31)), JobResponse::Done)
      << log.text();
  const SnapshotInfo secondRecord = second.getSnapshotInfo();
  const std::vector<StoredImage> secondImages = road_->storedImages(second, seenMirrors);
  ASSERT_EQ(secondImages.size(), 2u) << log.text();
  std::vector<std::string> secondExpected;
  for (size_t i = 0; i < secondImages.size(); ++i) {
    ASSERT_EQ(secondImages[i].key, firstImages[i].key);
    ASSERT_FALSE(secondImages[i].mirror.empty());
    EXPECT_NE(secondImages[i].objectName, firstImages[i].objectName);
    // The second disk was rebuilt from the first version: it took only the writes since.
    const std::string expected = dir_.file("v2-expected-" + std::to_string(i) + ".img");
    ASSERT_EQ(ImageBackupRoad::rebuiltDisk(firstImages[i].mirror, secondImages[i].mirror, expected), "");
    secondExpected.push_back(expected);
  }
  EXPECT_TRUE(log.contains("interval cache find and will used for cbt")) << log.text();
  expectRestoredImages(secondImages, secondExpected, secondRecord, "v2");
  const uint64_t secondUpload = road_->uploadedBytes() - firstUpload;
  EXPECT_GT(firstUpload, 4 * kMiB);
  EXPECT_LT(secondUpload, 3 * kMiB) << "first " << firstUpload;
}

}  // namespace image_backup_end_to_end_test
