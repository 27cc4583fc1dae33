// A Mac's image backup end to end, as the daemon runs it from a backup event: the chain of the factory against the
// cloud stand-in and the engine's real worker, the stand-in Mac's container on real bytes (its volume group and a
// volume of its own, a few MiB of files each), the extension's device host loaded by the world's kextload with
// every write of its disks mirrored into a sparse file. A full version, then an incremental one; each stored image
// is restored through the engine and must equal what its disk took, and mount with the snapshot's files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>

#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/real_worker_world.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/backup_jobs/backup_job_factory.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/cache_volume.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/cache_folder.h>
#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/image_stream_run.h>
#include <korvi-daemon/testing/restored_image.h>
#include <korvi-daemon/testing/world_device_info.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace image_backup_end_to_end_test {

using korvi::testing::BackedWorld;
using korvi::testing::unrepeatedBytes;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kVolume = "disk3s8";  // the stand-alone volume of the test
constexpr const char* kVolumeName = "Projects";
constexpr const char* kBundle = "/Library/Extensions/KorviBackupKext.kext";
constexpr const char* kStartPath = "/agent-backup/v1/backup/start";
constexpr const char* kBasePath = "/agent-backup/v1/backup/base-object";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One stored image of a version: the member's image key, its object name in the service and the disk that took it.
struct StoredImage {
  std::string key;
  std::string objectName;
  std::string mirror;
};

class ImageBackupEndToEndTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  void SetUp() override {
    why_ = korvi::kext::testing::hostCannotRunReason();
    if (why_.empty()) why_ = tolvkit::testing::MacosStandin::realBytesUnavailable();
    if (why_.empty()) why_ = korvi::testing::mountingUnavailable();
    if (!why_.empty()) GTEST_SKIP() << why_;
    RealWorkerWorld::SetUp();
    cloud().clearScript();
    cloud().clearLog();
    task_ = DedupEngineTest::prepareTask(account(), "target-1", 60);
    services_.emplace(dir_.file("system-db.sqlite"), cloud().baseUrl(), task_, "");
    ASSERT_TRUE(services_->ready());
    ClientLogService::getInstance().setInsertLogDBFn([](const LogData&) { return 0; });
    NotificationHelper::getInstance().init(nullptr);
    Helper::DedupKeyStore::getInstance().renewStore();  // as the daemon's start does

    mac_ = std::make_unique<tolvkit::testing::MacosStandin>();
    Json::Value facts = mac_->world();
    facts["system"]["architecture"] = "X86_64";  // an Intel Mac: the routine needs no password
    mac_->setWorld(facts);
    ASSERT_EQ(device_.initialize(), 0);
    world_ =
        std::make_unique<BackedWorld>(*mac_,
                                      std::vector<korvi::testing::WorldVolume>{{kVolume,
                                                                                kVolumeName,
                                                                                "3C3C3C3C-0000-4000-8000-00000000003C",
                                                                                std::string("/Volumes/") + kVolumeName,
                                                                                false,
                                                                                {}}},
                                      160);
    world_->writeFile(BackedWorld::kSystem, "System/Library/version.txt", "14.2.1\n");
    world_->writeFile(BackedWorld::kData, "Users/anna/notes.txt", "first notes\n");
    world_->writeFile(BackedWorld::kData, "Users/anna/clip.bin", unrepeatedBytes(2 * kMiB, 1));
    world_->writeFile(kVolume, "src/main.c", "int main() { return 0; }\n");
    world_->writeFile(kVolume, "assets/blob.bin", unrepeatedBytes(2 * kMiB, 2));
    world_->writeFile(kVolume, "old.txt", "soon gone\n");

    std::filesystem::create_directories(dir_.file("resources"));
    std::filesystem::copy_file(KORVI_GPT_HEADER, dir_.file("resources/gpt_header"));
    Paths::getInstance().initialize(new PathsImpl);
    ASSERT_EQ(createDefaultSkipVolume(), 0);
    std::string cacheMount;
    ASSERT_EQ(Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, cacheMount), 0);
    cacheVolume_ = mac_->root() + cacheMount;
    repository_ = Paths::getInstance().getDedupRepo();
    extension_ = std::make_unique<korvi::kext::testing::StandinExtension>(mac_->root() + kBundle,
                                                                          KORVI_KEXTHOST_PROGRAM, dir_.file("kext"));
    ASSERT_EQ(IOController::getInstance().prepareKext(IOConnect::kBundleV2, kBundle), 0);
    std::filesystem::create_directories(dir_.file("ws/log"));
    ASSERT_EQ(IOController::getInstance().init(dir_.file("ws"), false), 0);
  }
  void TearDown() override {
    if (!why_.empty()) return;
    BackupCmdRunner::getInstance().close();
    IOController::getInstance().close();
    IOController::getInstance().setLoadedKext("");
    services_.reset();  // lets go of the run's stream: its worker ends
    waitForWorker();
    extension_.reset();
    world_.reset();
    mac_.reset();
    Paths::getInstance().initialize(nullptr);
    NotificationHelper::getInstance().init(nullptr);
    ClientLogService::getInstance().setInsertLogDBFn({});
    RealWorkerWorld::TearDown();
  }

  // The worker of the run's repository (on the cache volume) holds its files open until it ends.
  void waitForWorker() const {
    if (repository_.empty()) return;
    DedupEngine::Worker::WorkerLock::Info worker;
    try {
      worker = DedupEngine::Worker::WorkerLock::getStatus(tolvkit::Path(repository_)).first;
    } catch (const std::exception&) {
      return;
    }
    if (worker.pid <= 0) return;
    if (!tolvkit::testing::eventually([&] { return !worker.isAlive(); })) ::kill(worker.pid, SIGTERM);
    EXPECT_TRUE(tolvkit::testing::eventually([&] { return !worker.isAlive(); }));
  }

  // One backup of version `version`: the registration attempt, the service's word that the task runs, then the
  // attempt that backs the Mac up; `baseObjects` as the service answers them. The final attempt's result.
  int backUp(BackupContext& ctx, int64_t version, const Json::Value& baseObjects) {
    BackupRestoreEvent event;
    event.id = version;
    event.event_type = EVENT_TYPE_BACKUP;
    event.main_account_id = "17";
    event.trigger_type = 2;
    event.policy.source_type = 1;  // the whole device
    EXPECT_EQ(ctx.setEventInfo(event, true), 0);
    Json::Value start;
    start["running_task_id"] = Json::UInt64(900 + version);
    start["version_id"] = Json::Int64(version);
    start["result_id"] = Json::UInt64(40 + version);
    reply(kStartPath, start);
    Json::Value base;
    base["snapshot_reference"] = !baseObjects.empty();
    base["base_objects"] = baseObjects;
    reply(kBasePath, base);

    EXPECT_EQ(attempt(ctx), JobResponse::Retry);
    event = ctx.getEventInfo();
    event.running_task_status = RUNNING_TASK_RUNNING;
    event.dedup_stream_token = task_.dedupToken;
    EXPECT_EQ(ctx.setEventInfo(event, true), 0);
    return attempt(ctx);
  }
  static int attempt(BackupContext& ctx) {
    const std::unique_ptr<Job> chain(Helper::createBackupJob(EVENT_TYPE_BACKUP));
    return chain->handle(&ctx);
  }
  static void reply(const std::string& path, const Json::Value& data) {
    Json::Value body;
    body["data"] = data;
    cloud().script(tolvkit::testing::CloudStandin::replyRule(path, 200, body.toStyledString()));
  }

  // The images the run stored, the group's first; the disks that took them in publishing order.
  std::vector<StoredImage> storedImages(BackupContext& ctx, std::vector<std::string>& seenMirrors) const {
    std::vector<std::string> mirrors;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("mirror"))) {
      const std::string path = entry.path().string();
      if (std::find(seenMirrors.begin(), seenMirrors.end(), path) == seenMirrors.end()) mirrors.push_back(path);
    }
    const auto number = [](const std::string& path) {
      const std::string name = std::filesystem::path(path).stem().string();
      return std::stoi(name.substr(name.find_first_of("0123456789")));
    };
    std::sort(mirrors.begin(), mirrors.end(),
              [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
    seenMirrors.insert(seenMirrors.end(), mirrors.begin(), mirrors.end());
    std::vector<StoredImage> images;
    const SnapshotInfo record = ctx.getSnapshotInfo();
    for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      std::vector<std::string> keys;
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        if (group.type == APFSVolumeTYPE::Backup) keys.push_back(ImageHelper::makeImageKey(container.uuid, group.uuid));
      }
      for (const APFSVolume& volume : container.apfs_volumes) {
        if (volume.type == APFSVolumeTYPE::Backup)
          keys.push_back(ImageHelper::makeImageKey(container.uuid, volume.uuid));
      }
      for (const std::string& key : keys) {
        StoredImage image{key, "", ""};
        for (const DeviceSpec::Image& stored : record.device_spec.images) {
          if (ImageHelper::getImageUUID(stored.image_name) == key) image.objectName = stored.image_name;
        }
        if (images.size() < mirrors.size()) image.mirror = mirrors[images.size()];
        images.push_back(image);
      }
    }
    return images;
  }

  // Mounts a restored image read-only and compares each target volume with the snapshot its source member holds.
  void expectSnapshotFiles(const std::string& imageFile, const SnapshotInfo& record, const std::string& key) {
    korvi::testing::MountedImage mounted(imageFile, dir_.file("inspect"));
    ASSERT_TRUE(mounted.ok()) << mounted.error();
    Json::Value description;
    ASSERT_TRUE(Json::Reader().parse(readText(mounted.path() + "/.standin-container.json"), description));
    const auto targetOf = [&](const std::string& name) {
      for (const Json::Value& volume : description["volumes"]) {
        if (volume["name"].asString() == name) return volume["identifier"].asString();
      }
      return std::string();
    };
    size_t compared = 0;
    const auto compare = [&](const APFSVolume& member, const std::string& snapshot) {
      SCOPED_TRACE(member.alias_name);
      const std::string target = targetOf(member.alias_name);
      ASSERT_FALSE(target.empty()) << readText(mounted.path() + "/.standin-container.json");
      EXPECT_EQ(korvi::testing::treeDifference(world_->snapshotFiles(member.identifier, snapshot),
                                               mounted.path() + "/" + target),
                "");
      ++compared;
    };
    for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        if (ImageHelper::makeImageKey(container.uuid, group.uuid) != key) continue;
        for (const APFSVolume& member : group.apfs_volumes) compare(member, group.snapshot_id);
      }
      for (const APFSVolume& volume : container.apfs_volumes) {
        if (ImageHelper::makeImageKey(container.uuid, volume.uuid) == key) compare(volume, volume.snapshot_id);
      }
    }
    EXPECT_GT(compared, 0u);
  }

  // Restores each stored image and checks it against `expected` (its disk's content) and the snapshot's files.
  void expectRestoredImages(const std::vector<StoredImage>& images, const std::vector<std::string>& expected,
                            const SnapshotInfo& record, const std::string& tag) {
    auto stream = DedupEngine::API::Restore::createStream(account(), decryptParams());
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(images[i].objectName);
      const std::string restored = dir_.file(tag + "-restored-" + std::to_string(i) + ".img");
      ASSERT_EQ(korvi::testing::restoreToSparseFile(stream, images[i].objectName, restored), "");
      EXPECT_EQ(korvi::testing::compareExtents(restored, expected[i]), "");
      expectSnapshotFiles(restored, record, images[i].key);
    }
  }

  // The bytes the object store took so far.
  static uint64_t uploadedBytes() {
    uint64_t total = 0;
    for (const Json::Value& request : cloud().log()) {
      if (request["method"].asString() == "PUT") total += request["body_length"].asUInt64();
    }
    return total;
  }

  std::string why_;
  tolvkit::AuthInfo task_;
  std::optional<korvi::testing::ImageStreamRun> services_;
  // The repository lives on the cache volume of the small container: the worker's floor of free space goes down
  // with it.
  tolvkit::testing::ScopedEnv spaceFloor_{"TOLVKIT_NO_SPACE_THRESHOLD", std::to_string(8 * kMiB)};
  tolvkit::testing::ScopedEnv kextSocket_{"KORVI_KEXT_SOCKET", dir_.file("kext.sock")};
  tolvkit::testing::ScopedEnv mirrorFolder_{"KORVI_KEXT_MIRROR_FOLDER", dir_.file("mirror")};
  tolvkit::testing::ScopedEnv daemonFolder_{PathsImpl::kDaemonFolderEnv, dir_.file("resources")};
  std::unique_ptr<tolvkit::testing::MacosStandin> mac_;
  korvi::testing::WorldDeviceInfo device_;
  std::unique_ptr<BackedWorld> world_;
  std::string cacheVolume_;
  std::string repository_;
  std::unique_ptr<korvi::kext::testing::StandinExtension> extension_;
};

TEST_F(ImageBackupEndToEndTest, AFullThenAnIncrementalVersionRestoreToTheirDisksAndSnapshots) {
  korvi::backup_testing::RunLog log;
  std::vector<std::string> seenMirrors;

  // ---- the first version: every image copied in full ----
  BackupContext first;
  ASSERT_EQ(backUp(first, 31, Json::Value(Json::objectValue)), JobResponse::Done) << log.text();
  // The service's answer to the run's finish marks the version complete (the handler stores it): a base from now.
  SnapshotInfo finished = first.getSnapshotInfo();
  finished.status = "complete";
  ASSERT_EQ(first.setSnapshotInfo(finished, true), 0);
  const SnapshotInfo firstRecord = first.getSnapshotInfo();
  const std::vector<StoredImage> firstImages = storedImages(first, seenMirrors);
  ASSERT_EQ(firstImages.size(), 2u) << log.text();
  for (const StoredImage& image : firstImages) {
    SCOPED_TRACE(image.key);
    EXPECT_FALSE(image.objectName.empty());
    ASSERT_FALSE(image.mirror.empty());
    std::string folder;
    ASSERT_TRUE(CacheFolder::getCacheFolderName(image.key, firstRecord.id, folder));
    EXPECT_TRUE(std::filesystem::is_directory(cacheVolume_ + "/" + folder)) << folder;
    std::vector<MacCacheInfo> rows;
    EXPECT_EQ(SystemDB::getMacCacheFile(0, folder, "", rows), 0);
    EXPECT_FALSE(rows.empty()) << folder;
  }
  EXPECT_FALSE(world_->snapshots(BackedWorld::kData).empty());
  EXPECT_FALSE(world_->snapshots(kVolume).empty());
  const uint64_t firstUpload = uploadedBytes();
  std::vector<std::string> firstMirrors;
  for (const StoredImage& image : firstImages) firstMirrors.push_back(image.mirror);
  expectRestoredImages(firstImages, firstMirrors, firstRecord, "v1");

  // ---- the second version: a few files added, changed and deleted; only the change is copied ----
  world_->writeFile(BackedWorld::kData, "Users/anna/new.bin", unrepeatedBytes(kMiB, 3));
  world_->writeFile(BackedWorld::kData, "Users/anna/notes.txt", "second notes, longer than the first\n");
  world_->writeFile(kVolume, "src/main.c", "int main() { return 1; }\n");
  world_->removeFile(kVolume, "old.txt");
  Json::Value bases(Json::objectValue);
  for (const StoredImage& image : firstImages) {
    bases[image.key]["object_uuid"] = image.objectName;
    bases[image.key]["target_version_id"] = Json::Int64(31);
    bases[image.key]["object_id"] = 1;
  }
  BackupContext second;
  ASSERT_EQ(backUp(second, 32, bases), JobResponse::Done) << log.text();
  const SnapshotInfo secondRecord = second.getSnapshotInfo();
  const std::vector<StoredImage> secondImages = storedImages(second, seenMirrors);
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
  EXPECT_TRUE(log.contains("interval cache find and will used for cbt")) << log.text();
  expectRestoredImages(secondImages, secondExpected, secondRecord, "v2");
  const uint64_t secondUpload = uploadedBytes() - firstUpload;
  EXPECT_GT(firstUpload, 4 * kMiB);
  EXPECT_LT(secondUpload, 3 * kMiB) << "first " << firstUpload;
}

}  // namespace image_backup_end_to_end_test
