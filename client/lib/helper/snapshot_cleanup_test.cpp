#include <korvi-daemon/helper/snapshot_cleanup.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <tolvkit/testing/macos_standin.h>

namespace {

// The volumes of the stand-in's "basic" world.
const std::string kSystemUuid = "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C55";   // disk3s1, "/"
const std::string kDataUuid = "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88";     // disk3s5, /System/Volumes/Data
const std::string kPrebootUuid = "5E6F7A8B-9C0D-4E1F-2A3B-4C5D6E7F8AAA";  // disk3s2
// The world already has this snapshot on disk3s1. Tests put the same name on disk3s5 too, to show
// that the system volume's own one stays.
const std::string kSealed = "com.apple.os.update-5C3F1B9E2D7A";
// Already present on disk3s5 and named by no record, so it has to survive each clean-up here.
const std::string kTimeMachine = "com.apple.TimeMachine.2026-12-14-100000.local";

// With both snapshot arguments left empty, the volume has no snapshot name of its own, and the
// name can then come only from its group.
APFSVolume volume(const std::string& uuid, APFSVolumeTYPE type, const std::string& snapshot = "",
                  const std::string& snapshotUuid = "") {
  APFSVolume v;
  v.uuid = uuid;
  v.type = type;
  v.snapshot_id = snapshot;
  v.snapshot_uuid = snapshotUuid;
  return v;
}

// Loose volumes sit beside the group in the same container, so they must carry their own snapshot
// name.
SnapshotInfo record(int64_t id, const APFSVolumeGroup& group, const std::vector<APFSVolume>& loose = {}) {
  SnapshotInfo info;
  info.id = id;
  APFSContainer container;
  container.apfs_volumes = loose;
  container.apfs_volume_groups = {group};
  info.device_spec.disk_layout.apfs_containers = {container};
  return info;
}

APFSVolumeGroup group(APFSVolumeTYPE type, const std::string& snapshot, const std::vector<APFSVolume>& members) {
  APFSVolumeGroup g;
  g.type = type;
  g.snapshot_id = snapshot;
  g.apfs_volumes = members;
  return g;
}

class SnapshotCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
      std::filesystem::create_directories(mac_.root() + path);
    }
  }

  // Snapshot names of the world's volume `identifier`.
  std::vector<std::string> snapshotsOf(const std::string& identifier) const {
    // Reads a fresh copy of the world on each call, so it shows the state after the last tool ran.
    // An identifier that matches no volume gives an empty list, just like a volume without
    // snapshots.
    std::vector<std::string> names;
    const Json::Value world = mac_.world();
    for (const Json::Value& container : world["containers"]) {
      for (const Json::Value& v : container["volumes"]) {
        if (v["identifier"].asString() != identifier) continue;
        for (const Json::Value& s : v["snapshots"]) names.push_back(s["name"].asString());
      }
    }
    return names;
  }

  tolvkit::testing::MacosStandin mac_;
};

// The same snapshot name lies on three volumes. The system volume is a group member of type
// Unsupported, so its copy stays. The data volume loses the one named by the group, and the loose
// volume loses the one named by itself.
TEST_F(SnapshotCleanupTest, ADaemonNamedGroupLosesItsSnapshotOnSnapshottedMembersOnly) {
  mac_.addSnapshot("disk3s1", "korvi-1", "11111111-1111-4111-8111-111111111111");
  mac_.addSnapshot("disk3s5", "korvi-1", "22222222-2222-4222-8222-222222222222");
  mac_.addSnapshot("disk3s2", "korvi-1", "33333333-3333-4333-8333-333333333333");
  const SnapshotInfo info =
      record(4,
             group(APFSVolumeTYPE::Backup, "korvi-1",
                   {volume(kSystemUuid, APFSVolumeTYPE::Unsupported), volume(kDataUuid, APFSVolumeTYPE::Backup)}),
             {volume(kPrebootUuid, APFSVolumeTYPE::Backup, "korvi-1")});

  // A predicate that answers true keeps the record, and this must be settled before any disk tool
  // is started.
  EXPECT_TRUE(removeTolvernSnapshots({info}, [](const SnapshotInfo&) { return true; }));
  EXPECT_TRUE(mac_.calls().empty());  // everything kept: no tool runs

  // With an empty predicate no record is kept, so the same info now leads to deletions.
  EXPECT_TRUE(removeTolvernSnapshots({info}, {}));
  // Each named volume's information is read once: its snapshots are listed at the mount path that read gave.
  std::vector<std::string> described;
  for (const auto& call : mac_.calls()) {
    // Picks out the four-word info calls, whose last argument is the disk identifier. A second
    // read of the same volume would show up as a duplicate entry in the list.
    if (call.argv.size() == 4 && call.argv[1] == "info") described.push_back(call.argv[3]);
  }
  // Sorting leaves the order in which volumes are visited out of the expectation. disk3s1 must be
  // absent, as nothing is to be removed there.
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, (std::vector<std::string>{"disk3s2", "disk3s5"}));
  EXPECT_EQ(snapshotsOf("disk3s1"), (std::vector<std::string>{kSealed, "korvi-1"}));
  EXPECT_EQ(snapshotsOf("disk3s5"), (std::vector<std::string>{kTimeMachine}));
  EXPECT_TRUE(snapshotsOf("disk3s2").empty());
}

// When the volumes cannot be listed, the clean-up must report failure and leave the snapshot
// alone, rather than take the empty listing for "nothing to do".
TEST_F(SnapshotCleanupTest, AFailedListingDeletesNothing) {
  mac_.addSnapshot("disk3s5", "korvi-1", "22222222-2222-4222-8222-222222222222");
  mac_.addFault("diskutil", {"apfs", "list"}, -1, "", "listing failed\n");
  const SnapshotInfo info =
      record(4, group(APFSVolumeTYPE::Backup, "korvi-1", {volume(kDataUuid, APFSVolumeTYPE::Backup)}));
  EXPECT_FALSE(removeTolvernSnapshots({info}, {}));
  EXPECT_EQ(snapshotsOf("disk3s5"), (std::vector<std::string>{kTimeMachine, "korvi-1"}));
  // The group bears a system snapshot name while its member records a name and UUID of its own,
  // which is the shape the rename path works on. It has to report the failed listing as well.
  const SnapshotInfo borrowed =
      record(5, group(APFSVolumeTYPE::Backup, kSealed, {volume(kDataUuid, APFSVolumeTYPE::Backup, "korvi-7", "U")}));
  EXPECT_FALSE(removeOrRenameAppleSnapshots({borrowed}));
}

// The recorded UUID decides the outcome. If the snapshot on disk3s5 has it, the snapshot gets its
// recorded name korvi-7 back; if the UUID differs, it is deleted.
TEST_F(SnapshotCleanupTest, ABorrowedSystemNameIsRenamedBackOrDeleted) {
  const std::string recordedUuid = "44444444-4444-4444-8444-444444444444";
  struct Case {
    std::string worldUuid;
    std::vector<std::string> dataAfter;
  };
  for (const Case& c :
       {Case{recordedUuid, {kTimeMachine, "korvi-7"}}, Case{"55555555-5555-4555-8555-555555555555", {kTimeMachine}}}) {
    tolvkit::testing::MacosStandin mac;
    std::filesystem::create_directories(mac.root() + "/System/Volumes/Data");
    mac.addSnapshot("disk3s5", kSealed, c.worldUuid);
    const SnapshotInfo info = record(6, group(APFSVolumeTYPE::Backup, kSealed,
                                              {volume(kSystemUuid, APFSVolumeTYPE::Unsupported),
                                               volume(kDataUuid, APFSVolumeTYPE::Backup, "korvi-7", recordedUuid)}));
    // The extra record has an ordinary group name and no members, and its presence must not
    // disturb the handling of the other.
    EXPECT_TRUE(removeOrRenameAppleSnapshots({record(1, group(APFSVolumeTYPE::Backup, "korvi-0", {})), info}));

    std::vector<std::string> data, system;
    const Json::Value world = mac.world();
    for (const Json::Value& container : world["containers"]) {
      for (const Json::Value& v : container["volumes"]) {
        // The reference is chosen before the filter, so a volume such as disk3s2 is bound to
        // `system` for a moment. The next line skips it before a name is added.
        std::vector<std::string>& names = v["identifier"].asString() == "disk3s5" ? data : system;
        if (v["identifier"].asString() != "disk3s5" && v["identifier"].asString() != "disk3s1") continue;
        for (const Json::Value& s : v["snapshots"]) names.push_back(s["name"].asString());
      }
    }
    EXPECT_EQ(data, c.dataAfter) << c.worldUuid;
    // The system volume holds a snapshot of the very same name, so a clean-up that went by name
    // alone would fail here.
    EXPECT_EQ(system, std::vector<std::string>{kSealed}) << c.worldUuid;
  }
  tolvkit::testing::MacosStandin empty;
  // No records means success without a single tool call.
  EXPECT_TRUE(removeOrRenameAppleSnapshots({}));
  EXPECT_TRUE(empty.calls().empty());
}

}  // namespace

namespace {

// disk3s2 starts out unmounted and must end so, while disk3s5 was mounted before and must stay
// mounted.
TEST_F(SnapshotCleanupTest, AVolumeMountedForTheCleanUpIsUnmountedAgain) {
  Json::Value world = mac_.world();
  for (Json::Value& container : world["containers"]) {
    for (Json::Value& v : container["volumes"]) {
      if (v["identifier"].asString() == "disk3s2") v["mount_point"] = "";
    }
  }
  // The edited copy replaces the world, so the snapshots are added afterwards. Added between
  // taking the copy and putting it back, they would not be in it.
  mac_.setWorld(world);
  mac_.addSnapshot("disk3s2", "korvi-1", "33333333-3333-4333-8333-333333333333");
  mac_.addSnapshot("disk3s5", "korvi-1", "22222222-2222-4222-8222-222222222222");
  const SnapshotInfo info =
      record(4, group(APFSVolumeTYPE::Backup, "korvi-1", {volume(kDataUuid, APFSVolumeTYPE::Backup)}),
             {volume(kPrebootUuid, APFSVolumeTYPE::Backup, "korvi-1")});
  EXPECT_TRUE(removeTolvernSnapshots({info}, {}));
  EXPECT_TRUE(snapshotsOf("disk3s2").empty());
  EXPECT_EQ(snapshotsOf("disk3s5"), (std::vector<std::string>{kTimeMachine}));

  const Json::Value after = mac_.world();
  for (const Json::Value& container : after["containers"]) {
    for (const Json::Value& v : container["volumes"]) {
      if (v["identifier"].asString() == "disk3s2") {
        // An empty mount point is how the world shows an unmounted volume.
        EXPECT_EQ(v["mount_point"].asString(), "");
      }
      if (v["identifier"].asString() == "disk3s5") {
        EXPECT_EQ(v["mount_point"].asString(), "/System/Volumes/Data");
      }
    }
  }
}

}  // namespace
