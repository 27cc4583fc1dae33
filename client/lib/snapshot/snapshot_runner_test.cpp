// The snapshot runner over the stand-in Mac: names and snapshot UUIDs written back into the
// layout, group members under one name, the failure kinds and their activity logs, the blessed
// snapshot of a sealed system volume, and volumes mounted for their snapshot.
#include <korvi-daemon/snapshot/snapshot_runner.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/helper/snapshot_cleanup.h>
#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/macos_standin.h>

namespace {

const std::regex kDaemonName("com\\.tolvern\\.korvibackup\\.[0-9a-f-]{36}");

APFSVolume selected(const std::string& identifier, const std::string& uuid, int32_t role, const std::string& mount) {
  APFSVolume volume;
  volume.type = APFSVolumeTYPE::Backup;
  volume.identifier = identifier;
  volume.uuid = uuid;
  volume.alias_name = identifier + "-name";
  volume.role = role;
  volume.mount_path = mount;
  return volume;
}

// The basic world's volumes: Preboot and VM stand alone, System and Data form the boot group.
APFSVolume preboot() {
  return selected("disk3s2", "5E6F7A8B-9C0D-4E1F-2A3B-4C5D6E7F8AAA", 0, "/System/Volumes/Preboot");
}
APFSVolume vm() { return selected("disk3s6", "6F7A8B9C-0D1E-4F2A-3B4C-5D6E7F8A9BBB", 0, "/System/Volumes/VM"); }

APFSVolumeGroup bootGroup() {
  APFSVolumeGroup group;
  group.type = APFSVolumeTYPE::Backup;
  group.uuid = "E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66";
  group.apfs_volumes.push_back(selected("disk3s1", "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C55", 1, "/"));
  group.apfs_volumes.push_back(selected("disk3s5", "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88", 64, "/System/Volumes/Data"));
  return group;
}

DiskLayout layoutOf(std::vector<APFSVolume> volumes, std::vector<APFSVolumeGroup> groups = {}) {
  DiskLayout layout;
  APFSContainer container;
  container.uuid = "9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44";
  container.identifier = "disk3";
  container.apfs_volumes = std::move(volumes);
  container.apfs_volume_groups = std::move(groups);
  layout.apfs_containers.push_back(container);
  return layout;
}

class SnapshotRunnerTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    for (const char* path : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
      std::filesystem::create_directories(mac_.root() + path);
    }
  }

  void addCallFault(const std::string& call, const std::string& volume, int error) {
    Json::Value world = mac_.world();
    Json::Value fault(Json::objectValue);
    fault["call"] = call;
    fault["volume"] = volume;
    fault["errno"] = error;
    world["faults"].append(fault);
    mac_.setWorld(world);
  }

  // The world's snapshots of volume `identifier` by name, with their UUIDs.
  std::map<std::string, std::string> worldSnapshots(const std::string& identifier) {
    std::map<std::string, std::string> found;
    const Json::Value world = mac_.world();
    for (const Json::Value& volume : world["containers"][0]["volumes"]) {
      if (volume["identifier"].asString() != identifier) continue;
      for (const Json::Value& s : volume["snapshots"]) found[s["name"].asString()] = s["uuid"].asString();
    }
    return found;
  }

  std::vector<int> logTypes() {
    std::vector<int> types;
    for (const LogData& log : storedLogs()) types.push_back(log.type);
    return types;
  }

  tolvkit::testing::MacosStandin mac_;
  BackupContext context_;
};

TEST_F(SnapshotRunnerTest, GroupMembersShareOneNameAndKeepTheirSnapshotUuids) {
  DiskLayout layout = layoutOf({preboot()}, {bootGroup()});
  SnapshotRunner runner(context_);
  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message = "untouched";
  ASSERT_EQ(runner.snapshot(layout, error, message), 0);
  EXPECT_EQ(error, SnapshotErrorType::None);
  EXPECT_EQ(message, "untouched");

  const APFSVolumeGroup& group = layout.apfs_containers[0].apfs_volume_groups[0];
  const APFSVolume& stand = layout.apfs_containers[0].apfs_volumes[0];
  EXPECT_TRUE(std::regex_match(group.snapshot_id, kDaemonName)) << group.snapshot_id;
  EXPECT_TRUE(std::regex_match(stand.snapshot_id, kDaemonName)) << stand.snapshot_id;
  EXPECT_NE(stand.snapshot_id, group.snapshot_id);
  EXPECT_EQ(group.type, APFSVolumeTYPE::Backup);
  for (const APFSVolume& member : group.apfs_volumes) {
    EXPECT_EQ(member.snapshot_id, group.snapshot_id);
    EXPECT_EQ(member.type, APFSVolumeTYPE::Backup);
    const auto snapshots = worldSnapshots(member.identifier);
    ASSERT_EQ(snapshots.count(group.snapshot_id), 1U) << member.identifier;
    EXPECT_FALSE(member.snapshot_uuid.empty());
    EXPECT_EQ(member.snapshot_uuid, snapshots.at(group.snapshot_id));
  }
  EXPECT_EQ(stand.snapshot_uuid, worldSnapshots("disk3s2").at(stand.snapshot_id));
  EXPECT_TRUE(logTypes().empty());
}

TEST_F(SnapshotRunnerTest, FailuresGiveTheirResultErrorMessageAndLogs) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, int>> faults;  // call, volume, errno
    int result;
    SnapshotErrorType error;
    std::string message;  // "=errors": the compact JSON of the error entries
    std::vector<int> logs;
  };
  const std::vector<Case> cases = {
      {"one of two full", {{"create", "disk3s2", 28}}, 2, SnapshotErrorType::None, "", {}},
      {"both full",
       {{"create", "disk3s2", 28}, {"create", "disk3s6", 28}},
       1,
       SnapshotErrorType::NoSpace,
       "no volume has enough space to take snapshot",
       {}},
      {"no access beside a refusal",
       {{"open", "disk3s2", 1}, {"create", "disk3s6", 5}},
       1,
       SnapshotErrorType::Failed,
       "=errors",
       {Korvi::LOG_SNAPSHOT_NO_FULL_DISK_ACCESS, Korvi::LOG_SNAPSHOT_FAILED}},
      {"no access anywhere",
       {{"open", "disk3s2", 1}, {"open", "disk3s6", 1}},
       1,
       SnapshotErrorType::NoFullDiskAccess,
       "all volume(s) need full disk access",
       {Korvi::LOG_SNAPSHOT_NO_FULL_DISK_ACCESS, Korvi::LOG_SNAPSHOT_NO_FULL_DISK_ACCESS}},
  };
  const Json::Value clean = mac_.world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mac_.setWorld(clean);
    for (const auto& [call, volume, error] : c.faults) addCallFault(call, volume, error);
    const size_t logsBefore = storedLogs().size();
    const size_t uploadsBefore = uploadedLogTypes().size();
    DiskLayout layout = layoutOf({preboot(), vm()});
    SnapshotRunner runner(context_);
    SnapshotErrorType error = SnapshotErrorType::None;
    std::string message;
    EXPECT_EQ(runner.snapshot(layout, error, message), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(message, c.message == "=errors" ? Helper::toJsonString(runner.errors()) : c.message);
    std::vector<int> logs = logTypes();
    logs.erase(logs.begin(), logs.begin() + static_cast<long>(logsBefore));
    EXPECT_EQ(std::multiset<int>(logs.begin(), logs.end()), std::multiset<int>(c.logs.begin(), c.logs.end()));
    // Every failure report is uploaded as well as stored.
    std::vector<int> uploads = uploadedLogTypes();
    uploads.erase(uploads.begin(), uploads.begin() + static_cast<long>(uploadsBefore));
    EXPECT_EQ(std::multiset<int>(uploads.begin(), uploads.end()), std::multiset<int>(c.logs.begin(), c.logs.end()));
    EXPECT_EQ(layout.apfs_containers[0].apfs_volumes[0].type, APFSVolumeTYPE::SnapshotFail);
    EXPECT_EQ(layout.apfs_containers[0].apfs_volumes[0].snapshot_id, "");
    EXPECT_EQ(worldSnapshots("disk3s2").size(), 0U);
  }
  // The first case's entry names the reason.
  mac_.setWorld(clean);
  addCallFault("create", "disk3s2", 28);
  DiskLayout layout = layoutOf({preboot(), vm()});
  SnapshotRunner runner(context_);
  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message;
  ASSERT_EQ(runner.snapshot(layout, error, message), 2);
  const Json::Value entry = runner.errors()[preboot().uuid];
  EXPECT_EQ(entry["error_reason"].asString(), "no_space");
  EXPECT_EQ(entry["error_code"].asString(), "28");
  EXPECT_EQ(entry["volume_name"].asString(), "disk3s2-name");
  EXPECT_EQ(layout.apfs_containers[0].apfs_volumes[1].type, APFSVolumeTYPE::Backup);
}

TEST_F(SnapshotRunnerTest, NothingSelectedAndNothingMountable) {
  DiskLayout none = layoutOf({preboot()});
  none.apfs_containers[0].apfs_volumes[0].type = APFSVolumeTYPE::Excluded;
  SnapshotRunner runner(context_);
  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message;
  EXPECT_EQ(runner.snapshot(none, error, message), 1);
  EXPECT_EQ(error, SnapshotErrorType::NoVolume);
  EXPECT_EQ(message, "no avalible snapshot volumes");

  mac_.addFault("diskutil", {"mount"}, 1, "", "Volume failed to mount\n");
  Json::Value world = mac_.world();
  for (Json::Value& volume : world["containers"][0]["volumes"]) volume["mount_point"] = "";
  mac_.setWorld(world);
  DiskLayout unmounted = layoutOf({preboot(), vm()});
  for (APFSVolume& volume : unmounted.apfs_containers[0].apfs_volumes) volume.mount_path = "";
  SnapshotRunner second(context_);
  error = SnapshotErrorType::None;
  EXPECT_EQ(second.snapshot(unmounted, error, message), 1);
  EXPECT_EQ(error, SnapshotErrorType::None);
  for (const APFSVolume& volume : unmounted.apfs_containers[0].apfs_volumes) {
    EXPECT_EQ(volume.type, APFSVolumeTYPE::SnapshotFail);
  }
  EXPECT_TRUE(second.errors().empty());
  EXPECT_TRUE(logTypes().empty());
}

TEST_F(SnapshotRunnerTest, RefusedSystemSnapshotFallsBackToTheBlessedOne) {
  addCallFault("create", "disk3s1", 5);
  DiskLayout layout = layoutOf({}, {bootGroup()});
  SnapshotRunner runner(context_);
  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message;
  ASSERT_EQ(runner.snapshot(layout, error, message), 0);
  const APFSVolumeGroup& group = layout.apfs_containers[0].apfs_volume_groups[0];
  EXPECT_EQ(group.type, APFSVolumeTYPE::Backup);
  EXPECT_EQ(group.snapshot_id, "com.apple.os.update-5C3F1B9E2D7A");
  EXPECT_EQ(group.apfs_volumes[0].type, APFSVolumeTYPE::Unsupported);
  EXPECT_EQ(group.apfs_volumes[0].snapshot_id, "");
  const std::string dataName = group.apfs_volumes[1].snapshot_id;
  EXPECT_TRUE(std::regex_match(dataName, kDaemonName)) << dataName;
  EXPECT_EQ(worldSnapshots("disk3s5").count(dataName), 1U);
  EXPECT_TRUE(logTypes().empty());
}

TEST_F(SnapshotRunnerTest, GroupWithoutBlessedSnapshotFailsAndMakesTheRunPartial) {
  Json::Value world = mac_.world();
  world["containers"][0]["volumes"][0]["snapshots"][0]["blessed"] = false;
  mac_.setWorld(world);
  addCallFault("create", "disk3s1", 5);
  DiskLayout layout = layoutOf({preboot()}, {bootGroup()});
  SnapshotRunner runner(context_);
  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message;
  // The stand-alone volume succeeded, but the boot group is missing: partial, not complete.
  EXPECT_EQ(runner.snapshot(layout, error, message), 2);
  const APFSVolumeGroup& group = layout.apfs_containers[0].apfs_volume_groups[0];
  EXPECT_EQ(group.type, APFSVolumeTYPE::SnapshotFail);
  EXPECT_EQ(group.apfs_volumes[0].type, APFSVolumeTYPE::SnapshotFail);
  EXPECT_EQ(group.apfs_volumes[1].snapshot_id, "");  // the Data member is not tried
  EXPECT_EQ(worldSnapshots("disk3s5").size(), 1U);   // only the world's own
  EXPECT_EQ(logTypes(), std::vector<int>{Korvi::LOG_SNAPSHOT_FAILED});
  EXPECT_EQ(storedLogs()[0].event["volume_name"].asString(), "disk3s1-name");
  EXPECT_EQ(storedLogs()[0].event["error_code"].asString(), "5");
}

// A group whose System volume cannot be mounted (it is locked) fails as a whole without trying its
// Data member; the disk tool's reason is kept in the local activity log only, and the run goes on
// with the next volume.
TEST_F(SnapshotRunnerTest, AGroupWhoseSystemVolumeFailsToMountFailsWithTheMountsLog) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"snapshot"});
  Json::Value world = mac_.world();
  world["containers"][0]["volumes"][0]["mount_point"] = "";  // System
  const std::string systemName = world["containers"][0]["volumes"][0]["name"].asString();
  mac_.setWorld(world);
  mac_.addFault("diskutil", {"mount"}, 1, "",
                "Volume on disk3s1 failed to mount; if it is locked, try \"diskutil apfs unlockVolume\"\n");
  DiskLayout layout = layoutOf({preboot()}, {bootGroup()});
  layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes[0].mount_path = "";
  SnapshotRunner runner(context_);
  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message;

  EXPECT_EQ(runner.snapshot(layout, error, message), 2);
  const APFSVolumeGroup& group = layout.apfs_containers[0].apfs_volume_groups[0];
  EXPECT_EQ(group.type, APFSVolumeTYPE::SnapshotFail);
  EXPECT_EQ(group.snapshot_id, "");
  EXPECT_EQ(group.apfs_volumes[0].type, APFSVolumeTYPE::SnapshotFail);
  EXPECT_EQ(group.apfs_volumes[1].snapshot_id, "");  // the Data member is not tried
  EXPECT_EQ(worldSnapshots("disk3s5").size(), 1U);   // only the world's own
  EXPECT_EQ(layout.apfs_containers[0].apfs_volumes[0].type, APFSVolumeTYPE::Backup);
  EXPECT_TRUE(runner.errors().empty());
  EXPECT_TRUE(log.contains("volume 'disk3s1' can not mount and get mount path")) << log.text();
  ASSERT_EQ(logTypes(), std::vector<int>{Korvi::LOG_VOLUME_LOCKED});
  EXPECT_EQ(storedLogs()[0].event["volume_name"].asString(), systemName);
  EXPECT_TRUE(uploadedLogTypes().empty());
}

TEST_F(SnapshotRunnerTest, DeletingGoesOnPastAMissingSnapshot) {
  korvi::testing::LogCapture log;
  DiskLayout layout = layoutOf({vm()});
  SnapshotRunner runner(context_);
  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message;
  ASSERT_EQ(runner.snapshot(layout, error, message), 0);
  const std::string taken = layout.apfs_containers[0].apfs_volumes[0].snapshot_id;
  ASSERT_EQ(worldSnapshots("disk3s6").count(taken), 1U);

  Snapshot::deleteSnapshots({{"com.tolvern.korvibackup.missing", "/System/Volumes/VM"},
                             {taken, "/System/Volumes/VM"},
                             {"com.apple.TimeMachine.2026-12-14-100000.local", "/System/Volumes/Data"}});
  EXPECT_TRUE(log.contains("Fail to remove snapshot com.tolvern.korvibackup.missing on /System/Volumes/VM"));
  EXPECT_TRUE(worldSnapshots("disk3s6").empty());
  EXPECT_TRUE(worldSnapshots("disk3s5").empty());
}

TEST_F(SnapshotRunnerTest, AnUnmountedVolumeGetsAReadOnlySnapshotAndIsUnmountedAgain) {
  const std::string why = tolvkit::testing::MacosStandin::realBytesUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  tolvkit::testing::MacosStandin& mac = mac_;
  Json::Value world = mac.world();
  world["containers"][0]["volumes"][2]["mount_point"] = "";  // Preboot
  mac.setWorld(world);
  mac.backContainer("disk3", 160);
  BackupContext& context = context_;
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    if (refused) {
      Json::Value faulty = mac.world();
      Json::Value fault(Json::objectValue);
      fault["call"] = "create";
      fault["volume"] = "disk3s2";
      fault["errno"] = 5;
      faulty["faults"].append(fault);
      mac.setWorld(faulty);
    }
    mac.clearCalls();
    APFSVolume volume = preboot();
    volume.mount_path = "";
    DiskLayout layout = layoutOf({volume});
    SnapshotRunner runner(context);
    SnapshotErrorType error = SnapshotErrorType::None;
    std::string message;
    EXPECT_EQ(runner.snapshot(layout, error, message), refused ? 1 : 0);
    bool mounted = false;
    bool unmounted = false;
    for (const auto& call : mac.calls()) {
      if (call.argv.size() >= 2 && call.argv[0] == "diskutil" && call.argv[1] == "mount") mounted = true;
      if (call.argv.size() >= 2 && call.argv[0] == "diskutil" && call.argv[1] == "unmount") unmounted = true;
    }
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(unmounted);
    const Json::Value after = mac.world()["containers"][0]["volumes"][2];
    EXPECT_EQ(after["mount_point"].asString(), "");
    if (refused) continue;
    const APFSVolume& taken = layout.apfs_containers[0].apfs_volumes[0];
    EXPECT_TRUE(std::regex_match(taken.snapshot_id, kDaemonName));
    ASSERT_EQ(after["snapshots"].size(), 1U);
    EXPECT_EQ(after["snapshots"][0]["name"].asString(), taken.snapshot_id);
    EXPECT_EQ(after["snapshots"][0]["uuid"].asString(), taken.snapshot_uuid);
    const std::string backing = after["snapshots"][0]["backing"].asString();
    ASSERT_FALSE(backing.empty());
    tolvkit::process::SubProcess property({"/bin/btrfs", "property", "get", "-ts", backing, "ro"});
    const std::string outPath = mac.root() + "/ro.txt";
    property.setStdOutput(tolvkit::Path(outPath), 0644);
    EXPECT_EQ(property.call(), 0);
    std::ifstream out(outPath);
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "ro=true");
  }
}

}  // namespace
