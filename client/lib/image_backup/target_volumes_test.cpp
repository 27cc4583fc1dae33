#include <korvi-daemon/image_backup/backup_cmd_runner.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/cache/store.h>

#include <korvi-daemon/testing/backup_cmd_runner_peer.h>
#include <korvi-daemon/testing/backup_run.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::layoutVolume;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;

constexpr char kGroupSnapshot[] = "korvi-snap-1";

// The immutable attribute of `path`: 1 set, 0 clear, -1 the file system keeps none. With `clear` it is cleared
// afterwards, so that the folder can go with the test's.
int immutable(const std::string& path, bool clear) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  int result = -1;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    result = (flags & FS_IMMUTABLE_FL) != 0 ? 1 : 0;
    if (clear && result == 1) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
  }
  ::close(fd);
  return result;
}

// The basic world's container disk3 stands for the target: System disk3s1, Data disk3s5, Preboot disk3s2, VM disk3s6.
class TargetVolumesTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, "/Volumes/cache"), 0);
    startRun(ctx_);
    ASSERT_EQ(driver().init(&ctx_), 0);
    BackupCmdRunnerPeer::setContainerDisk(driver(), "disk3");
    // The world's mounted volumes are folders below its root, where their snapshots are listed.
    const Json::Value world = mac_.world();
    for (const Json::Value& volume : world["containers"][0]["volumes"]) {
      std::filesystem::create_directories(mac_.root() + volume["mount_point"].asString());
    }
  }
  void TearDown() override {
    driver().close();
    BackupRunTest::TearDown();
  }
  static BackupCmdRunner& driver() { return BackupCmdRunner::getInstance(); }

  // Replaces the snapshot names of world volume `identifier`.
  void setSnapshots(const std::string& identifier, const std::vector<std::string>& names) {
    Json::Value world = mac_.world();
    for (Json::Value& volume : world["containers"][0]["volumes"]) {
      if (volume["identifier"].asString() != identifier) continue;
      volume["snapshots"] = Json::Value(Json::arrayValue);
      for (const std::string& name : names) {
        Json::Value snapshot;
        snapshot["name"] = name;
        snapshot["uuid"] = "0000-" + name;
        snapshot["xid"] = 100;
        volume["snapshots"].append(snapshot);
      }
    }
    mac_.setWorld(world);
  }
  // Whether a stand-in program ran with `argument`.
  bool ranWith(const std::string& program, const std::string& argument) const {
    for (const auto& call : mac_.calls()) {
      if (call.argv[0] == program && std::find(call.argv.begin(), call.argv.end(), argument) != call.argv.end()) {
        return true;
      }
    }
    return false;
  }
  static APFSVolumeGroup group() { return smallMac().device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0]; }
  int32_t storedTarget(const std::string& uuid) {
    APFSVolume volume;
    EXPECT_TRUE(ctx_.getSnapshotInfo().getAPFSVolumeByUuid("c1", uuid, volume));
    return volume.target_partition_number;
  }

  tolvkit::testing::MacosStandin mac_;
  BackupContext ctx_;
};

// A System volume that shows no snapshot is listed five times a second apart and kept without any; Preboot and VM
// are not listed.
TEST_F(TargetVolumesTest, TargetsAreListedWithTheSnapshotsOfSystemAndDataVolumes) {
  RunLog log;
  setSnapshots("disk3s1", {});
  TargetVolumeMap targets;
  ASSERT_EQ(driver().getTargetDiskVolumeInfo(targets), 0);
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{1, 1, 1, 1, 1}));
  EXPECT_EQ(log.count("target volume 'disk3s1' get empty snapshot in"), 5u);
  EXPECT_TRUE(log.contains("target volume 'disk3s1' get empty snapshot in 4 tried"));
  struct Expected {
    int partition;
    const char* identifier;
    uint32_t roles;
    std::vector<std::string> snapshots;
  };
  const std::vector<Expected> expected = {
      {1, "disk3s1", 1, {}},
      {2, "disk3s2", 16, {}},
      {5, "disk3s5", 64, {"com.apple.TimeMachine.2026-12-14-100000.local"}},
      {6, "disk3s6", 8, {}},
  };
  ASSERT_EQ(targets.size(), expected.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.identifier);
    ASSERT_EQ(targets.count(e.partition), 1u);
    EXPECT_EQ(targets[e.partition].identifier, e.identifier);
    EXPECT_EQ(targets[e.partition].roles, e.roles);
    EXPECT_EQ(targets[e.partition].snapshots, e.snapshots);
    EXPECT_FALSE(targets[e.partition].used);
  }
  EXPECT_FALSE(ranWith("diskutil", "disk3s2"));
  EXPECT_FALSE(ranWith("diskutil", "disk3s6"));
}

TEST_F(TargetVolumesTest, AFailedListingEndsTheListing) {
  RunLog log;
  mac_.addFault("diskutil", {"apfs", "list"}, 1, "", "Could not find disk\n");
  TargetVolumeMap targets;
  EXPECT_EQ(driver().getTargetDiskVolumeInfo(targets), -1);
  EXPECT_TRUE(log.contains("get apfs disk info failed"));
  EXPECT_TRUE(targets.empty());
}

// Each member of the group gets the first target of its role that holds the group's snapshot, in the member and in
// the run's record.
TEST_F(TargetVolumesTest, MembersAreMappedToTheTargetsHoldingTheGroupsSnapshot) {
  setSnapshots("disk3s1", {kGroupSnapshot});
  setSnapshots("disk3s5", {"other", kGroupSnapshot});
  APFSVolumeGroup g = group();
  TargetVolumeMap targets;
  targets[9] = TargetVolumeInfo{1, "disk9s9", {kGroupSnapshot}, false};  // an earlier listing: cleared first
  ASSERT_EQ(driver().updateVolumeGroupMapping(g, targets), 0);
  EXPECT_EQ(targets.count(9), 0u);
  EXPECT_EQ(g.apfs_volumes[0].target_partition_number, 1);
  EXPECT_EQ(g.apfs_volumes[1].target_partition_number, 5);
  EXPECT_EQ(storedTarget("v1"), 1);
  EXPECT_EQ(storedTarget("v2"), 5);
}

// A member without a target ends the mapping after the snapshot details of it and of every target went to the
// command log: the members before it keep the numbers they were given, those after it their old ones.
TEST_F(TargetVolumesTest, AMemberWithoutATargetEndsTheMapping) {
  RunLog log;
  setSnapshots("disk3s1", {kGroupSnapshot});
  setSnapshots("disk3s5", {"other"});
  APFSVolumeGroup g = group();
  APFSVolume later = layoutVolume("v8", "disk3s8", 64, "c1_g1.img", APFSVolumeTYPE::Backup);
  later.target_partition_number = 7;
  g.apfs_volumes.push_back(later);
  TargetVolumeMap targets;
  EXPECT_EQ(driver().updateVolumeGroupMapping(g, targets), -1);
  EXPECT_EQ(g.apfs_volumes[0].target_partition_number, 1);
  EXPECT_EQ(g.apfs_volumes[1].target_partition_number, -1);
  EXPECT_EQ(g.apfs_volumes[2].target_partition_number, 7);
  EXPECT_EQ(storedTarget("v1"), 1);
  EXPECT_TRUE(log.contains("volume 'disk3s5' cannot find matching target after asr"));
  for (const char* identifier : {"disk3s5", "disk3s1", "disk3s2", "disk3s6"}) {
    EXPECT_TRUE(ranWith("diskutil", identifier)) << identifier;
  }
  const auto calls = mac_.calls();
  const auto details = std::count_if(calls.begin(), calls.end(), [](const auto& call) {
    return call.argv.size() >= 3 && call.argv[1] == "apfs" && call.argv[2] == "listsnapshots";
  });
  EXPECT_EQ(details, 5);  // the member, then the four targets
}

// The indexer's folder goes and the revisions store is closed on every target but Preboot, VM and Recovery; a
// volume name is a name, never shell text.
TEST_F(TargetVolumesTest, IndexingIsSwitchedOffOnTheTargetsButPrebootVmAndRecovery) {
  const std::string hostile = "x'; touch p; '";
  Json::Value world = mac_.world();
  Json::Value volume;
  volume["identifier"] = "disk3s7";
  volume["uuid"] = "7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9CCC";
  volume["name"] = hostile;
  volume["roles"] = Json::Value(Json::arrayValue);
  volume["mount_point"] = "/Volumes/" + hostile;
  volume["consumed"] = 4096;
  world["containers"][0]["volumes"].append(volume);
  Json::Value recovery = volume;
  recovery["identifier"] = "disk3s3";
  recovery["uuid"] = "8B9C0D1E-2F3A-4B4C-9D5E-6F7A8B9C0DDD";
  recovery["name"] = "Recovery";
  recovery["roles"].append("Recovery");
  recovery["mount_point"] = "/Volumes/Recovery";
  world["containers"][0]["volumes"].append(recovery);
  mac_.setWorld(world);
  const std::vector<std::string> mounts = {"/Volumes/" + hostile, "/Volumes/Recovery", "/System/Volumes/Preboot",
                                           "/System/Volumes/VM", "/System/Volumes/Data"};
  for (const std::string& mount : mounts) {
    std::filesystem::create_directories(mac_.root() + mount + "/.Spotlight-V100/Store-V2");
    tolvkit::testing::writeFile(mac_.root() + mount + "/.Spotlight-V100/Store-V2/index", "index");
    std::filesystem::create_directories(mac_.root() + mount + "/.DocumentRevisions-V100");
    ::chmod((mac_.root() + mount + "/.DocumentRevisions-V100").c_str(), 0755);
  }
  std::error_code ignored;
  std::filesystem::remove("p", ignored);

  TargetVolumeMap targets;
  targets[2] = TargetVolumeInfo{16, "disk3s2", {}, false};
  targets[3] = TargetVolumeInfo{4, "disk3s3", {}, false};
  targets[5] = TargetVolumeInfo{64, "disk3s5", {}, false};
  targets[6] = TargetVolumeInfo{8, "disk3s6", {}, false};
  targets[7] = TargetVolumeInfo{0, "disk3s7", {}, false};
  EXPECT_EQ(driver().disableTargetVolumeUtils(targets), 0);

  for (const std::string& mount : mounts) {
    SCOPED_TRACE(mount);
    const bool handled = mount == "/Volumes/" + hostile || mount == "/System/Volumes/Data";
    EXPECT_EQ(std::filesystem::exists(mac_.root() + mount + "/.Spotlight-V100"), !handled);
    EXPECT_EQ(ranWith("mdutil", mount), handled);
    const std::string revisions = mac_.root() + mount + "/.DocumentRevisions-V100";
    const int flag = immutable(revisions, true);
    if (flag >= 0) {
      EXPECT_EQ(flag, handled ? 1 : 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(revisions.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, handled ? 0u : 0755u);
  }
  EXPECT_FALSE(std::filesystem::exists("p"));
  std::filesystem::remove("p", ignored);
}

}  // namespace
