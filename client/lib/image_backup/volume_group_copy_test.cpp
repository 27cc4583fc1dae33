#include <korvi-daemon/image_backup/backup_cmd_runner.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/cache/store.h>

#include <korvi-daemon/testing/backup_cmd_runner_peer.h>
#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/fixed_device_info.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace volume_group_copy_test {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::layoutVolume;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;

constexpr char kGroupSnapshot[] = "korvi-snap-2";
constexpr char kDataSnapshot[] = "korvi-data-2";
constexpr char kImage[] = "c1_g1.img";

// The source is the basic world's group (System disk3s1, Data disk3s5); the target an APFS container disk8 on
// the virtual disk, empty unless a test gives it volumes.
class VolumeGroupCopyTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, "/Volumes/cache"), 0);
    std::filesystem::create_directories(mac_.root() + "/System/Volumes/Data");
    Json::Value world = mac_.world();
    Json::Value container;
    container["reference"] = "disk8";
    container["uuid"] = "8A8A8A8A-0000-4000-8000-000000000008";
    container["ceiling"] = 10737418240.0;
    container["free"] = 10737418240.0;
    container["stores"].append("disk0s3");
    container["volumes"] = Json::arrayValue;
    world["containers"].append(container);
    mac_.setWorld(world);
    setSnapshots("disk3s1", {kGroupSnapshot});
    setSnapshots("disk3s5", {kDataSnapshot});
  }
  void TearDown() override {
    driver().close();
    BackupRunTest::TearDown();
  }
  static BackupCmdRunner& driver() { return BackupCmdRunner::getInstance(); }

  // The run's record holds the group with snapshot `groupSnapshot`, its data member's own `dataSnapshot`.
  void start(const std::string& groupSnapshot = kGroupSnapshot, const std::string& dataSnapshot = kDataSnapshot) {
    SnapshotInfo record = smallMac(groupSnapshot);
    APFSVolumeGroup& g = record.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0];
    g.apfs_volumes[0].snapshot_id = groupSnapshot;
    g.apfs_volumes[1].snapshot_id = dataSnapshot;
    startRun(ctx_, record);
    ASSERT_TRUE(ctx_.initResumeInfo());
    ASSERT_EQ(driver().init(&ctx_), 0);
    BackupCmdRunnerPeer::setContainerDisk(driver(), "disk8");
  }
  APFSVolumeGroup group() {
    return ctx_.getSnapshotInfo().device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0];
  }

  Json::Value* findVolume(Json::Value& world, const std::string& identifier) {
    for (Json::Value& container : world["containers"]) {
      for (Json::Value& volume : container["volumes"]) {
        if (volume["identifier"].asString() == identifier) return &volume;
      }
    }
    return nullptr;
  }
  void setSnapshots(const std::string& identifier, const std::vector<std::string>& names) {
    Json::Value world = mac_.world();
    Json::Value* volume = findVolume(world, identifier);
    ASSERT_NE(volume, nullptr) << identifier;
    (*volume)["snapshots"] = Json::arrayValue;
    for (const std::string& name : names) {
      Json::Value snapshot;
      snapshot["name"] = name;
      snapshot["uuid"] = "0000-" + identifier + "-" + name;
      snapshot["xid"] = 100;
      (*volume)["snapshots"].append(snapshot);
    }
    mac_.setWorld(world);
  }
  std::vector<std::string> snapshotsOf(const std::string& identifier) {
    Json::Value world = mac_.world();
    std::vector<std::string> names;
    const Json::Value* volume = findVolume(world, identifier);
    if (volume == nullptr) return {"<no volume " + identifier + ">"};
    for (const Json::Value& s : (*volume)["snapshots"]) names.push_back(s["name"].asString());
    return names;
  }
  std::string fieldOf(const std::string& identifier, const char* field) {
    Json::Value world = mac_.world();
    const Json::Value* volume = findVolume(world, identifier);
    return volume == nullptr ? "" : (*volume)[field].toStyledString();
  }
  // A volume of the target container with the given roles and snapshots, mounted below the platform root.
  void addTarget(const std::string& identifier, const std::string& role, const std::vector<std::string>& snapshots) {
    Json::Value world = mac_.world();
    Json::Value volume;
    volume["identifier"] = identifier;
    volume["uuid"] = "9B9B9B9B-0000-4000-8000-" + std::string(12 - identifier.size(), '0') + identifier;
    volume["name"] = "Target " + identifier;
    volume["roles"].append(role);
    volume["mount_point"] = "/Volumes/T-" + identifier;
    volume["snapshots"] = Json::arrayValue;
    world["containers"][1]["volumes"].append(volume);
    mac_.setWorld(world);
    std::filesystem::create_directories(mac_.root() + "/Volumes/T-" + identifier);
    setSnapshots(identifier, snapshots);
  }
  std::vector<std::vector<std::string>> asrRuns() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& call : mac_.calls()) {
      if (call.argv[0] == "asr") runs.push_back(call.argv);
    }
    return runs;
  }
  int32_t storedTarget(const std::string& uuid) {
    APFSVolume volume;
    EXPECT_TRUE(ctx_.getSnapshotInfo().getAPFSVolumeByUuid("c1", uuid, volume));
    return volume.target_partition_number;
  }
  // The base version's group: snapshot `snapshot`, System on target partition 1 and Data on 2.
  static BackupCmd::BaseGroupMap baseOf(const std::string& snapshot, const std::string& dataSnapshot) {
    APFSVolumeGroup base = smallMac(snapshot).device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0];
    base.apfs_volumes[0].target_partition_number = 1;
    base.apfs_volumes[1].target_partition_number = 2;
    base.apfs_volumes[1].snapshot_id = dataSnapshot;
    return {{base.uuid, base}};
  }

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::FixedDeviceInfo device_{"14.2.1"};
  BackupContext ctx_;
};

// The data volume's snapshot carries the group's name while asr copies the group, on the source and then on the
// target, and its own name afterwards; each member is mapped onto the target volume of its role.
TEST_F(VolumeGroupCopyTest, FullCopyLendsTheGroupsSnapshotNameToTheDataVolumeAndTakesItBack) {
  start();
  APFSVolumeGroup g = group();
  TargetVolumeMap targets;
  ASSERT_EQ(driver().doVolumeGroupASR(false, kImage, g, {}, targets), 0);

  const auto runs = asrRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"asr", "restore", "--source", "/dev/disk3s1", "--target", "/dev/disk8s1",
                                               "--toSnapshot", kGroupSnapshot, "--erase", "--noprompt",
                                               "--puppetstring", "--no-personalization", "--no-bless"}));
  EXPECT_EQ(snapshotsOf("disk3s5"), (std::vector<std::string>{kDataSnapshot}));
  EXPECT_EQ(snapshotsOf("disk3s1"), (std::vector<std::string>{kGroupSnapshot}));
  EXPECT_EQ(snapshotsOf("disk8s1"), (std::vector<std::string>{kGroupSnapshot}));
  EXPECT_EQ(snapshotsOf("disk8s2"), (std::vector<std::string>{kDataSnapshot}));
  EXPECT_EQ(fieldOf("disk8s1", "name"), "\"Macintosh HD\"\n");  // the temporary volume took the source's name
  EXPECT_EQ(g.apfs_volumes[0].target_partition_number, 1);
  EXPECT_EQ(g.apfs_volumes[1].target_partition_number, 2);
  EXPECT_EQ(storedTarget("v1"), 1);
  EXPECT_EQ(storedTarget("v2"), 2);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[2].roles, 64u);
}

// A data volume that already carries the group's name is copied as it is, and keeps the name.
TEST_F(VolumeGroupCopyTest, FullCopyOfAGroupWhoseSnapshotsShareTheNameRenamesNothing) {
  setSnapshots("disk3s5", {kGroupSnapshot});
  start(kGroupSnapshot, kGroupSnapshot);
  APFSVolumeGroup g = group();
  TargetVolumeMap targets;
  ASSERT_EQ(driver().doVolumeGroupASR(false, kImage, g, {}, targets), 0);
  EXPECT_EQ(snapshotsOf("disk3s5"), (std::vector<std::string>{kGroupSnapshot}));
  EXPECT_EQ(snapshotsOf("disk8s2"), (std::vector<std::string>{kGroupSnapshot}));
  EXPECT_EQ(g.apfs_volumes[1].target_partition_number, 2);
}

// A mapping that finds no target fails the group, and the source's data snapshot still gets its name back.
TEST_F(VolumeGroupCopyTest, AFailedMappingStillGivesTheSourceItsSnapshotNameBack) {
  RunLog log;
  start();
  mac_.addFault("diskutil", {"apfs", "list", "-plist", "disk8"}, 1, "", "Could not find disk: disk8\n");
  APFSVolumeGroup g = group();
  TargetVolumeMap targets;
  EXPECT_EQ(driver().doVolumeGroupASR(false, kImage, g, {}, targets), -1);
  EXPECT_TRUE(log.contains("update volume group mapping error"));
  EXPECT_EQ(asrRuns().size(), 1u);
  EXPECT_EQ(snapshotsOf("disk3s5"), (std::vector<std::string>{kDataSnapshot}));
  EXPECT_EQ(g.apfs_volumes[1].target_partition_number, -1);
}

// Groups that cannot be copied in full: each fails before asr runs, and the source keeps its snapshot names.
TEST_F(VolumeGroupCopyTest, GroupsThatCannotBeCopiedInFullFailBeforeAsr) {
  struct Case {
    const char* name;
    std::vector<std::string> dataSnapshotsInWorld;
    bool dropSystemMember;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"data snapshot gone", {"other"}, false, "cannot rename volume 'disk3s5' snapshot to com.apple...."},
      {"no System member", {kDataSnapshot}, true, "volume group cannot find system volume"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    mac_.clearCalls();
    setSnapshots("disk3s5", c.dataSnapshotsInWorld);
    APFSVolumeGroup g = group();
    if (c.dropSystemMember) g.apfs_volumes.erase(g.apfs_volumes.begin());
    TargetVolumeMap targets;
    EXPECT_EQ(driver().doVolumeGroupASR(false, kImage, g, {}, targets), -1);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_TRUE(asrRuns().empty());
    EXPECT_EQ(snapshotsOf("disk3s5"), c.dataSnapshotsInWorld);
    EXPECT_EQ(log.contains("action: rename snapshot throw exception"), !c.dropSystemMember) << log.text();
  }
  // Each try added its temporary volume before it failed.
  EXPECT_EQ(fieldOf("disk8s2", "name"), "\"Tolv_temp_volume\"\n");
}

// An incremental copy runs one asr per member between the base group's snapshot and the current one; a system
// update's group copies its data member only, between the members' own snapshots.
TEST_F(VolumeGroupCopyTest, IncrementalCopyRunsOneAsrPerMemberButSystemAfterAnUpdate) {
  struct Case {
    const char* groupSnapshot;
    const char* baseSnapshot;
    std::vector<std::vector<std::string>> runs;  // source, target, from, to
  };
  const std::string update = "com.apple.os.update-AAAA";
  const std::string updateBase = "com.apple.os.update-BBBB";
  const std::vector<Case> cases = {
      {kGroupSnapshot,
       "korvi-snap-1",
       {{"/dev/disk3s1", "/dev/disk8s1", "korvi-snap-1", kGroupSnapshot},
        {"/dev/disk3s5", "/dev/disk8s2", "korvi-snap-1", kGroupSnapshot}}},
      {update.c_str(), updateBase.c_str(), {{"/dev/disk3s5", "/dev/disk8s2", "korvi-data-1", kDataSnapshot}}},
  };
  addTarget("disk8s1", "System", {});
  addTarget("disk8s2", "Data", {});
  bool started = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groupSnapshot);
    RunLog log;
    mac_.clearCalls();
    setSnapshots("disk3s1", {c.groupSnapshot});
    setSnapshots("disk3s5", {c.groupSnapshot, kDataSnapshot});
    setSnapshots("disk8s1", {c.baseSnapshot});
    setSnapshots("disk8s2", {c.baseSnapshot, "korvi-data-1"});
    if (!started) start(c.groupSnapshot);
    started = true;
    APFSVolumeGroup g = group();
    g.snapshot_id = c.groupSnapshot;
    g.apfs_volumes[0].target_partition_number = 1;
    g.apfs_volumes[1].target_partition_number = 2;
    TargetVolumeMap targets;
    ASSERT_EQ(driver().doVolumeGroupASR(true, kImage, g, baseOf(c.baseSnapshot, "korvi-data-1"), targets), 0)
        << log.text();
    std::vector<std::vector<std::string>> runs;
    for (const auto& argv : asrRuns()) {
      runs.push_back({argv[3], argv[5], argv[7], argv[9]});
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(log.contains("system role not do cbt in volume 'name-v1'"), c.runs.size() == 1);
    EXPECT_TRUE(log.contains("asr with cbt in volume group 'g1' succ"));
  }
}

// Members pair with the base group's by position: a group without a base group of as many members copies nothing.
TEST_F(VolumeGroupCopyTest, IncrementalCopyNeedsABaseGroupOfAsManyMembers) {
  start();
  APFSVolumeGroup g = group();
  BackupCmd::BaseGroupMap shorter = baseOf("korvi-snap-1", "korvi-data-1");
  shorter.begin()->second.apfs_volumes.pop_back();
  for (const BackupCmd::BaseGroupMap& base : {BackupCmd::BaseGroupMap{}, shorter}) {
    RunLog log;
    TargetVolumeMap targets;
    EXPECT_EQ(driver().doVolumeGroupASR(true, kImage, g, base, targets), -1);
    EXPECT_TRUE(log.contains("asr with cbt in volume group 'g1' failed"));
  }
  EXPECT_TRUE(asrRuns().empty());
}

// A failed member stops the copy and is reported with the names of the group's volumes.
TEST_F(VolumeGroupCopyTest, AFailedIncrementalCopyIsReportedForTheGroup) {
  addTarget("disk8s1", "System", {"korvi-snap-1"});
  addTarget("disk8s2", "Data", {"korvi-snap-1"});
  start();
  mac_.addFault("asr", {"restore"}, 1, "49157\n", "");
  APFSVolumeGroup g = group();
  g.apfs_volumes[0].target_partition_number = 1;
  g.apfs_volumes[1].target_partition_number = 2;
  const uint64_t before = lastLogId();
  TargetVolumeMap targets;
  EXPECT_EQ(driver().doVolumeGroupASR(true, kImage, g, baseOf("korvi-snap-1", "korvi-data-1"), targets), -1);
  EXPECT_EQ(asrRuns().size(), 1u);
  const auto logs = storedLogsAfter(before);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].type, 7090);
  EXPECT_EQ(logs[0].event["volume_name"].asString(), "name-v1, name-v2");
  EXPECT_EQ(BackupCmdRunnerPeer::lastAsrResult(driver()).code, ASRResultCode::AsrError49157);
}

}  // namespace volume_group_copy_test
