#include <korvi-daemon/image_backup/backup_cmd_runner.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/popper.h>
#include <korvi-kext/testing/standin_extension.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/mount_copy.h>
#include <tolvkit/testing/mount_table.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/sqlite_peer.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace image_copy_run_test {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::layoutVolume;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;
using tolvkit::testing::eventually;

constexpr uint64_t kGiB = 1024ULL * 1024 * 1024;
constexpr char kCacheVolume[] = "/Volumes/cache";

size_t dynamicCacheRows(const std::string& imageId) {
  std::vector<Json::Value> rows;
  EXPECT_EQ(SystemDB::getDynamicCacheList(imageId, rows), 0);
  return rows.size();
}

class ImageCopyRunTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    NotificationHelper::getInstance().init(nullptr);
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, kCacheVolume), 0);
  }
  void TearDown() override {
    driver().close();
    NotificationHelper::getInstance().init(nullptr);
    BackupRunTest::TearDown();
  }
  static BackupCmdRunner& driver() { return BackupCmdRunner::getInstance(); }
  void start(SnapshotInfo record = smallMac()) {
    startRun(ctx_, record);
    ASSERT_TRUE(ctx_.initResumeInfo());
    ASSERT_EQ(driver().init(&ctx_), 0);
  }

  BackupContext ctx_;
};

// Names that are no image of the record, and an image the run gave no copier, end failed at once: no disk is
// published and no read statistics are recorded.
TEST_F(ImageCopyRunTest, ImagesThatCannotBeCopiedFailWithoutADisk) {
  start();
  struct Case {
    const char* image;
    bool started;  // through backupImage, else the copy's own body on this thread
    const char* line;
  };
  const std::vector<Case> cases = {
      {"c1_v3", false, "image name 'c1_v3' format wrong, stop backup..."},
      {"c9_v3.img", false, "cannot get correct container"},
      {"c1_v4.img", true, "image 'c1_v4.img' has no asr runner in this run, not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    RunLog log;
    if (c.started) {
      driver().backupImage(c.image, false);
    } else {
      EXPECT_EQ(driver().startBackup(c.image, false), -1);
    }
    EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::Failed);
    EXPECT_EQ(driver().waitBackupImageDone(c.image), 0);
    EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::Failed);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_FALSE(log.contains("add device"));
  }
  for (const char* id : {"c1_v3", "c9_v3", "c1_v4"}) EXPECT_EQ(dynamicCacheRows(id), 0u) << id;
}

// A join before the copy reaches its disk cancels it: no disk, yet the read statistics are recorded.
TEST_F(ImageCopyRunTest, ACopyCanceledBeforeItsDiskRecordsItsReadStatistics) {
  start();
  RunLog log;
  EXPECT_EQ(driver().waitBackupImageDone("c1_v3.img"), 0);  // raises the abort flag; nothing runs yet
  EXPECT_EQ(driver().startBackup("c1_v3.img", false), -1);
  EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::Canceled);
  EXPECT_TRUE(log.contains("backup is canceled"));
  EXPECT_TRUE(log.contains("device already remove"));
  EXPECT_FALSE(log.contains("add device"));
  EXPECT_EQ(dynamicCacheRows("c1_v3"), 1u);
  // Each copy records one row of the image; the newest four stay.
  for (int run = 2; run <= 5; ++run) {
    EXPECT_EQ(driver().startBackup("c1_v3.img", false), -1);
    EXPECT_EQ(dynamicCacheRows("c1_v3"), run < 5 ? static_cast<size_t>(run) : 4u) << run;
  }
}

// ---- copies onto a published disk of the stand-in extension ----

// The world's container disk3 gets real bytes; its volume "Source" (disk3s7) holds a few files and the snapshot
// "snap-1". The record's image c1_v3 is that volume in a container of 100 GiB. The extension's disks are served
// by a popper from sparse files of the test.
class PublishedDiskCopyTest : public ImageCopyRunTest {
 protected:
  void SetUp() override {
    why_ = korvi::kext::testing::hostCannotRunReason();
    if (why_.empty()) why_ = tolvkit::testing::MacosStandin::realBytesUnavailable();
    if (!why_.empty()) GTEST_SKIP() << why_;
    ImageCopyRunTest::SetUp();
    mac_ = std::make_unique<tolvkit::testing::MacosStandin>();
    std::filesystem::create_directories(files_.file("resources"));
    std::filesystem::copy_file(KORVI_GPT_HEADER, files_.file("resources/gpt_header"));
    Paths::getInstance().initialize(new PathsImpl);
    Json::Value world = mac_->world();
    Json::Value source;
    source["identifier"] = "disk3s7";
    source["uuid"] = "7C7C7C7C-0000-4000-8000-000000000007";
    source["name"] = "Source";
    source["roles"] = Json::arrayValue;
    source["mount_point"] = "/Volumes/Source";
    source["snapshots"] = Json::arrayValue;
    world["containers"][0]["volumes"].append(source);
    mac_->setWorld(world);
    std::filesystem::create_directories(mac_->root() + kCacheVolume);
    mac_->backContainer("disk3", 192);
    sourceFiles_ = backingOf("disk3s7");
    std::filesystem::create_directories(sourceFiles_ + "/docs");
    tolvkit::testing::writeFile(sourceFiles_ + "/docs/a.txt", "first file");
    tolvkit::testing::writeFile(sourceFiles_ + "/big.bin", std::string(3 << 20, 'b'));
    mac_->addSnapshot("disk3s7", "snap-1", "5A5A5A5A-0000-4000-8000-000000000001");
    extension_ = std::make_unique<korvi::kext::testing::StandinExtension>(mac_->root() + kBundle,
                                                                          KORVI_KEXTHOST_PROGRAM, files_.path());
    ASSERT_EQ(IOController::getInstance().prepareKext(IOConnect::kBundleV2, kBundle), 0);
    ASSERT_EQ(IOController::getInstance().init(files_.file("ws"), false), 0);
    popper_ = std::make_unique<korvi::kext::testing::Popper>(files_.file("kext.sock"));
  }
  void TearDown() override {
    if (!why_.empty()) return;
    popper_.reset();
    IOController::getInstance().close();
    IOController::getInstance().setLoadedKext("");
    extension_.reset();
    mac_.reset();
    Paths::getInstance().initialize(nullptr);
    ImageCopyRunTest::TearDown();
  }

  static SnapshotInfo record() {
    SnapshotInfo snapshot = smallMac();
    APFSContainer& container = snapshot.device_spec.disk_layout.apfs_containers[0];
    container.total_size = 100 * kGiB;
    APFSVolume& volume = container.apfs_volumes[0];
    volume.identifier = "disk3s7";
    volume.alias_name = "Source";
    volume.snapshot_id = "snap-1";
    return snapshot;
  }
  std::string backingOf(const std::string& identifier) const {
    const Json::Value world = mac_->world();
    for (const Json::Value& c : world["containers"]) {
      for (const Json::Value& v : c["volumes"]) {
        if (v["identifier"].asString() == identifier) return v["backing"].asString();
      }
    }
    return "";
  }
  // Starts the copy of c1_v3 and serves its disk from `diskFile` once the extension publishes it.
  void copy(bool cacheCbt, const std::string& diskFile) {
    popper_->pause();
    driver().backupImage("c1_v3.img", cacheCbt);
    std::vector<DeviceInfoStruct> devices;
    ASSERT_TRUE(eventually([&] { return IOController::getInstance().listDevices(devices) == 0 && !devices.empty(); }));
    popper_->serveFromFile(devices[0].device_id, diskFile, devices[0].size);
    popper_->resume();
  }
  // Mounts the disk file read-only and returns the files of subvolume `volume` (relative path, content).
  std::map<std::string, std::string> filesOnDisk(const std::string& diskFile, const std::string& volume) {
    const std::string where = files_.file("inspect");
    std::filesystem::create_directories(where);
    tolvkit::process::SubProcess mount({"/usr/bin/mount", "-o", "ro,loop,subvol=" + volume, diskFile, where});
    EXPECT_EQ(mount.call(), 0);
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(where)) {
      if (entry.is_regular_file()) {
        found[std::filesystem::relative(entry.path(), where).string()] = tolvkit::testing::readFile(entry.path());
      }
    }
    tolvkit::process::SubProcess unmount({"/usr/bin/umount", where});
    EXPECT_EQ(unmount.call(), 0);
    return found;
  }

  int32_t targetPartition() {
    APFSVolume volume;
    return ctx_.getSnapshotInfo().getAPFSVolumeByUuid("c1", "v3", volume) ? volume.target_partition_number : -1;
  }
  std::string systemDbPath() const { return dir_.file("system-db.sqlite"); }
  // The snapshots the disk file's file system keeps of subvolume `volume`.
  std::vector<std::string> snapshotsOnDisk(const std::string& diskFile, const std::string& volume) {
    const std::string where = files_.file("inspect-all");
    std::filesystem::create_directories(where);
    tolvkit::process::SubProcess mount({"/usr/bin/mount", "-o", "ro,loop", diskFile, where});
    EXPECT_EQ(mount.call(), 0);
    std::vector<std::string> names;
    const std::string folder = where + "/.snapshots/" + volume;
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    tolvkit::process::SubProcess unmount({"/usr/bin/umount", where});
    EXPECT_EQ(unmount.call(), 0);
    return names;
  }

  static constexpr const char* kBundle = "/Library/Extensions/KorviBackupKext.kext";
  std::string why_;
  // The copy's threads poll real processes and the disk: real pauses, cut short.
  tolvkit::testing::ShortSleepTimeSource shortSleeps_;
  tolvkit::testing::ScopedTimeSource installedClock_{shortSleeps_};
  tolvkit::testing::TempDir files_;
  tolvkit::testing::ScopedEnv socket_{"KORVI_KEXT_SOCKET", files_.file("kext.sock")};
  tolvkit::testing::ScopedEnv daemonFolder_{PathsImpl::kDaemonFolderEnv, files_.file("resources")};
  korvi::testing::FixedDeviceInfo device_{"14.2.1"};
  std::unique_ptr<tolvkit::testing::MacosStandin> mac_;
  std::unique_ptr<korvi::kext::testing::StandinExtension> extension_;
  std::unique_ptr<korvi::kext::testing::Popper> popper_;
  std::string sourceFiles_;
};

// A full copy formats the published disk, adds the temporary volume, copies the snapshot onto it and takes the
// disk out: the disk's bytes hold the snapshot's files. The join, raised while the copy still records its read
// statistics after it was done, leaves it done.
TEST_F(PublishedDiskCopyTest, FullCopyOfAVolumeLeavesItsSnapshotOnTheDisk) {
  start(record());
  RunLog log;
  const std::string diskFile = files_.file("disk-1.img");
  copy(false, diskFile);
  // The copy's last writes to the system database wait while another connection holds it.
  ASSERT_TRUE(eventually([&] { return targetPartition() == 1; }, std::chrono::minutes(5))) << log.text();
  korvi::testing::SqlitePeer holder(systemDbPath());
  holder.exec("BEGIN IMMEDIATE;");
  ASSERT_TRUE(eventually([] { return driver().getBackupCmdResult() != PipelineResult::None; }, std::chrono::minutes(5)))
      << log.text();
  EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::Done) << log.text();
  auto joined = std::async(std::launch::async, [] { return driver().waitBackupImageDone("c1_v3.img"); });
  ASSERT_TRUE(eventually([] { return driver().isAbort(); }));
  holder.exec("ROLLBACK;");
  EXPECT_EQ(joined.get(), 0);
  EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::Done);

  const std::string folder = std::string(kCacheVolume) + "/c1_v3_" + std::to_string(ctx_.getSnapshotInfo().id);
  EXPECT_TRUE(log.contains("add device, size 164282499072, cache_folder " + folder + ", cache_cbt 0")) << log.text();
  EXPECT_TRUE(std::filesystem::exists(mac_->root() + folder + "/image"));
  EXPECT_EQ(dynamicCacheRows("c1_v3"), 1u);
  std::vector<DeviceInfoStruct> devices;
  ASSERT_EQ(IOController::getInstance().listDevices(devices), 0);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(popper_->failures(), 0u);
  const auto files = filesOnDisk(diskFile, "disk4s1");
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("docs/a.txt") ? files.at("docs/a.txt") : "", "first file");
  EXPECT_EQ(files.count("big.bin") ? files.at("big.bin").size() : 0u, 3u << 20);
  driver().updateVolumeProgressToBackupContext();
  EXPECT_EQ(ctx_.getResumeInfo().image_info_map.at("c1_v3").volume_progress_infos.at("v3"), 100);
}

// The next version's copy goes onto the previous version's disk: nothing is formatted, only what changed since the
// base snapshot is written, and the base snapshot leaves the target.
TEST_F(PublishedDiskCopyTest, IncrementalCopyWritesOnlyTheChangeOntoThePreviousDisk) {
  const std::string diskFile = files_.file("disk-1.img");
  start(record());
  copy(false, diskFile);
  ASSERT_TRUE(
      eventually([] { return driver().getBackupCmdResult() != PipelineResult::None; }, std::chrono::minutes(5)));
  ASSERT_EQ(driver().getBackupCmdResult(), PipelineResult::Done);
  ASSERT_EQ(driver().waitBackupImageDone("c1_v3.img"), 0);
  const int64_t baseId = ctx_.getSnapshotInfo().id;
  driver().close();

  tolvkit::testing::writeFile(sourceFiles_ + "/docs/a.txt", "the second version");
  tolvkit::testing::writeFile(sourceFiles_ + "/docs/new.txt", "new");
  mac_->addSnapshot("disk3s7", "snap-2", "5A5A5A5A-0000-4000-8000-000000000002");
  SnapshotInfo next = record();
  next.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].snapshot_id = "snap-2";
  BaseImage base;
  base.base_snapshot_id = baseId;
  next.base_images["c1_v3.img"] = base;
  BackupContext second;
  startRun(second, next);
  ASSERT_TRUE(second.initResumeInfo());
  ASSERT_EQ(driver().init(&second), 0);
  // The folder the preparation clones from the base's.
  std::filesystem::create_directories(mac_->root() + kCacheVolume + "/c1_v3_" +
                                      std::to_string(second.getSnapshotInfo().id));
  mac_->clearCalls();
  RunLog log;
  const uint64_t before = popper_->bytesWritten();
  copy(true, diskFile);
  ASSERT_TRUE(
      eventually([] { return driver().getBackupCmdResult() != PipelineResult::None; }, std::chrono::minutes(5)));
  EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::Done) << log.text();
  EXPECT_EQ(driver().waitBackupImageDone("c1_v3.img"), 0);
  const uint64_t written = popper_->bytesWritten() - before;
  driver().close();

  for (const auto& call : mac_->calls()) EXPECT_NE(call.argv.at(1), "createContainer");
  APFSVolume copied;
  ASSERT_TRUE(second.getSnapshotInfo().getAPFSVolumeByUuid("c1", "v3", copied));
  EXPECT_EQ(copied.target_partition_number, 1);
  const auto files = filesOnDisk(diskFile, "disk4s1");
  EXPECT_EQ(files.count("docs/a.txt") ? files.at("docs/a.txt") : "", "the second version");
  EXPECT_EQ(files.count("docs/new.txt") ? files.at("docs/new.txt") : "", "new");
  EXPECT_EQ(snapshotsOnDisk(diskFile, "disk4s1"), (std::vector<std::string>{"snap-2"}));
  // The unchanged 3 MiB file is not written again.
  EXPECT_LT(written, 2u << 20);
  EXPECT_EQ(popper_->failures(), 0u);
}

// A copy of the machine's mount table taken while the disk's file system is mounted keeps that file system alive
// past the copy's unmount: a writer in that copy writes after it, and the file system's last commit reaches the
// disk only when the copy ends. A writer done while the unmount waits is in the image (the disk holds its file); one
// that outlives the wait fails the image. Never a complete image without the disk's last writes.
TEST_F(PublishedDiskCopyTest, AFileSystemHeldPastTheUnmountIsInTheImageOrFailsIt) {
  struct Case {
    const char* name;
    bool endsWhileWaited;
    double releaseWait;  // seconds the world's unmount waits for the file system's end
    PipelineResult result;
  };
  const std::vector<Case> cases = {
      {"a writer done while the unmount waits", true, 30, PipelineResult::Done},
      {"a writer that outlives the wait", false, 1, PipelineResult::Retry},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    mac_->editWorld([&](Json::Value& world) {
      world["unmount"]["release_wait"] = c.releaseWait;
      world["asr"]["pace"] = 0.02;  // the copy keeps its disk mounted a while: time to take the mount table
    });
    BackupContext context;
    startRun(context, record());
    ASSERT_TRUE(context.initResumeInfo());
    ASSERT_EQ(driver().init(&context), 0);
    RunLog log;
    const std::string diskFile = files_.file("held-" + std::to_string(i) + ".img");
    copy(false, diskFile);
    std::string top;
    ASSERT_TRUE(eventually(
        [&] {
          const Json::Value world = mac_->world();
          for (const Json::Value& container : world["containers"]) {
            const Json::Value& backing = container["backing"];
            if (backing["device"].asBool() && backing["mounted"].asBool()) top = backing["top"].asString();
          }
          return !top.empty();
        },
        std::chrono::minutes(5)))
        << log.text();

    const std::string go = files_.file("go-" + std::to_string(i));
    tolvkit::process::SubProcess writer(tolvkit::testing::inMountCopyHolding(
        top, {"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.05; done; echo late > \"$2\" && sync -f \"$2\"", "sh",
              go, top + "/late.txt"}));
    writer.forkBackground();
    const std::string writerProc = "/proc/" + std::to_string(writer.getChildPid());
    const std::string mountedAt = " " + top + " ";
    ASSERT_TRUE(eventually([&] {
      std::error_code gone;
      return std::filesystem::read_symlink(writerProc + "/ns/mnt", gone) !=
             std::filesystem::read_symlink("/proc/self/ns/mnt", gone);
    }));
    ASSERT_NE(tolvkit::testing::readFile(writerProc + "/mountinfo").find(mountedAt), std::string::npos)
        << "the writer's copy of the mount table was taken after the disk's unmount";
    // Nothing else on a loop device stays in the copy (the world's own container, other tests' disks): the copy keeps
    // no image attached past its release.
    ASSERT_TRUE(eventually([&] {
      for (const tolvkit::testing::MountEntry& mount : tolvkit::testing::mountTable(writer.getChildPid())) {
        if (mount.source.rfind("/dev/loop", 0) == 0 && mount.point != top && mount.point.rfind(top + "/", 0) != 0) {
          return false;
        }
      }
      return true;
    }));
    if (c.endsWhileWaited) {
      // Gone here: the writer's copy alone keeps the file system; it writes a moment later.
      ASSERT_TRUE(eventually(
          [&] { return tolvkit::testing::readFile("/proc/self/mountinfo").find(mountedAt) == std::string::npos; },
          std::chrono::minutes(5)));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      tolvkit::testing::writeFile(go, "");
    }
    ASSERT_TRUE(
        eventually([] { return driver().getBackupCmdResult() != PipelineResult::None; }, std::chrono::minutes(5)));
    tolvkit::testing::writeFile(go, "");
    writer.wait();
    EXPECT_EQ(driver().getBackupCmdResult(), c.result) << log.text();
    EXPECT_EQ(driver().waitBackupImageDone("c1_v3.img"), 0);
    driver().close();
    std::vector<DeviceInfoStruct> devices;
    ASSERT_EQ(IOController::getInstance().listDevices(devices), 0);
    EXPECT_TRUE(devices.empty());
    if (c.result == PipelineResult::Done) {
      const auto files = filesOnDisk(diskFile, "/");
      EXPECT_EQ(files.count("late.txt") ? files.at("late.txt") : "", "late\n");
    } else {
      EXPECT_TRUE(log.contains("still mounted or held after its unmount, image not complete")) << log.text();
    }
  }
}

// A copy whose disk does not answer is still stopped by the join: the world's disk listing reads the disk and
// waits where no signal ends it, until the disk completes its own requests.
TEST_F(PublishedDiskCopyTest, ACopyOnADiskThatDoesNotAnswerIsStillStopped) {
  start(record());
  RunLog log;
  popper_->pause();
  driver().backupImage("c1_v3.img", false);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& call : mac_->calls()) {
          if (call.argv == std::vector<std::string>{"diskutil", "list", "-plist"}) return true;
        }
        return false;
      },
      std::chrono::minutes(5)));
  auto joined = std::async(std::launch::async, [] { return driver().waitBackupImageDone("c1_v3.img"); });
  const bool stopped = eventually([&] { return joined.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  std::chrono::minutes(2));
  popper_->resume();  // lets a join that hangs end, so that the test does
  EXPECT_TRUE(stopped);
  EXPECT_EQ(joined.get(), 0);
  EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::Canceled) << log.text();
  EXPECT_TRUE(log.contains("set device dummy"));
  std::vector<DeviceInfoStruct> devices;
  ASSERT_EQ(IOController::getInstance().listDevices(devices), 0);
  EXPECT_TRUE(devices.empty());
}

}  // namespace image_copy_run_test
