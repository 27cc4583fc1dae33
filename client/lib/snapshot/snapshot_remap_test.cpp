// A resumed version's stored record re-mapped onto the stand-in Mac as it is now: renamed
// snapshots named back, lost snapshots, volumes and containers reported with the volumes they
// held, failed items turning the run partial, and current values copied in.
#include <korvi-daemon/snapshot/snapshot_remap.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/volume_info/volume_info_manager.h>
#include <tolvkit/testing/macos_standin.h>

namespace snapshot_remap_test {

const std::string kName = "com.tolvern.korvibackup.0b7c5d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e";
const std::string kSnapshotUuid = "AB12CD34-EF56-4A78-9B0C-1D2E3F4A5B6C";

// Searches a container's own volumes first and then the members of its groups, and returns a
// pointer into `info` itself, so a write through it changes the record. Callers dereference the
// result directly, so the identifier must be one the layout holds. The pointer ends its life when
// the layout's vectors grow.
APFSVolume* find(SnapshotInfo& info, const std::string& identifier) {
  for (APFSContainer& container : info.device_spec.disk_layout.apfs_containers) {
    for (APFSVolume& volume : container.apfs_volumes) {
      if (volume.identifier == identifier) return &volume;
    }
    for (APFSVolumeGroup& group : container.apfs_volume_groups) {
      for (APFSVolume& member : group.apfs_volumes) {
        if (member.identifier == identifier) return &member;
      }
    }
  }
  return nullptr;
}

// Looks in the first container only and keeps the order of the world's own list. An unknown
// identifier gives an empty vector, so calling back() on the result needs a volume that has a
// snapshot.
std::vector<std::string> snapshotNames(const Json::Value& world, const std::string& identifier) {
  std::vector<std::string> names;
  for (const Json::Value& volume : world["containers"][0]["volumes"]) {
    if (volume["identifier"].asString() != identifier) continue;
    for (const Json::Value& s : volume["snapshots"]) names.push_back(s["name"].asString());
  }
  return names;
}

class SnapshotRemapTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    for (const char* path : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
      std::filesystem::create_directories(mac_.root() + path);
    }
  }

  // The basic Mac's layout as the disk tool shows it now.
  static DiskLayout currentLayout() {
    DiskLayout layout;
    VolumeInfoManager manager;
    // EXPECT is used because ASSERT cannot return from a function that has a result. A failed read
    // is therefore reported and the test goes on with whatever the layout holds.
    EXPECT_EQ(manager.initialize(layout), 0);
    return layout;
  }

  // The record a run over `layout` stored: the boot group backed up from the system's blessed
  // snapshot and a daemon snapshot of its Data member.
  static SnapshotInfo storedRecord(const DiskLayout& layout) {
    SnapshotInfo info;
    info.device_spec.disk_layout = layout;
    APFSContainer& container = info.device_spec.disk_layout.apfs_containers.at(0);
    // Resetting the stand-alone volumes leaves the boot group as the one item that counts as
    // backed up. Preboot thus starts as Unsupported, which is the type the moved mount path case
    // expects to find again.
    for (APFSVolume& volume : container.apfs_volumes) volume.type = APFSVolumeTYPE::Unsupported;
    APFSVolumeGroup& group = container.apfs_volume_groups.at(0);
    group.type = APFSVolumeTYPE::Backup;
    group.snapshot_id = "com.apple.os.update-5C3F1B9E2D7A";
    find(info, "disk3s1")->type = APFSVolumeTYPE::Unsupported;
    APFSVolume* data = find(info, "disk3s5");
    data->type = APFSVolumeTYPE::Backup;
    data->snapshot_id = kName;
    // The uuid is the key the remap searches by: the lost snapshot's log line quotes it, and a
    // snapshot with another name but this uuid is still recognised.
    data->snapshot_uuid = kSnapshotUuid;
    return info;
  }

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::FixedDeviceInfo device_{"14.2.1-x64-arm"};
};

TEST_F(SnapshotRemapTest, TheStoredRecordMeetsTheDisksAsTheyAreNow) {
  struct Case {
    std::string name;
    std::function<void(SnapshotInfo&)> changeRecord;
    std::function<void(Json::Value&)> changeWorld;
    // Read in two ways: remapSnapshot must return this number, while remapDeviceSpec returns a
    // bool that must be true exactly when this is 0.
    int result;
    std::string exception;  // "" : none reported
    std::string message;
    std::string errorVolume;
    std::string logLine;  // a line the log must hold ("" : none)
    std::string status;
    std::function<void(SnapshotInfo&, const Json::Value& world)> check;
    // With false, the remap gets the layout read once before the loop, so a change to a volume's
    // mount point in the world would not reach it. Snapshot changes still do, as those are looked
    // up in the world.
    bool readLayout = false;  // the whole step, reading the changed layout; else the layout read once
  };
  auto noRecordChange = [](SnapshotInfo&) {};
  auto noWorldChange = [](Json::Value&) {};
  auto setPreboot = [](APFSVolumeTYPE type, const std::string& fileSystem) {
    // Type and file system are captured by value because the returned function runs in the loop,
    // long after this call has ended. The stored side is changed rather than the world, which
    // makes the record differ from the shared layout without reading the disks again.
    return [type, fileSystem](SnapshotInfo& info) {
      find(info, "disk3s2")->type = type;
      find(info, "disk3s2")->file_system = fileSystem;
    };
  };
  auto prebootType = [](APFSVolumeTYPE type) {
    return [type](SnapshotInfo& info, const Json::Value&) { EXPECT_EQ(find(info, "disk3s2")->type, type); };
  };
  const std::vector<Case> cases = {
      {"unchanged", noRecordChange, noWorldChange, 0, "", "", "", "", "",
       [](SnapshotInfo& info, const Json::Value& world) {
         EXPECT_EQ(find(info, "disk3s5")->type, APFSVolumeTYPE::Backup);
         EXPECT_EQ(snapshotNames(world, "disk3s5").back(), kName);
       }},
      {"renamed behind the daemon's back", noRecordChange,
       [](Json::Value& world) {
         // Volume 1 is disk3s5, and its snapshot 1 is the one added below, behind the Time Machine
         // snapshot at 0. The name changes and the uuid stays, so the remap can find it and rename
         // it.
         world["containers"][0]["volumes"][1]["snapshots"][1]["name"] = "com.tolvern.korvibackup.renamed";
       },
       0, "", "", "", "", "",
       [](SnapshotInfo&, const Json::Value& world) {
         // The whole list is compared, so the test also shows that the Time Machine snapshot keeps
         // its name and that the renamed one is not duplicated.
         EXPECT_EQ(snapshotNames(world, "disk3s5"),
                   (std::vector<std::string>{"com.apple.TimeMachine.2026-12-14-100000.local", kName}));
       }},
      {"snapshot gone", noRecordChange,
       [](Json::Value& world) { world["containers"][0]["volumes"][1]["snapshots"].resize(1); }, -1,
       "Korvi::Agent::RemapSnapshotFail", "snapshot not found", "Macintosh HD - Data",
       "cannot find snapshot with uuid '" + kSnapshotUuid + "' at mount path '/System/Volumes/Data'", "",
       [](SnapshotInfo& info, const Json::Value&) {
         // The failure is kept in the record too: the member leaves the Backup type, so later
         // steps can tell it from one that can be resumed.
         EXPECT_EQ(find(info, "disk3s5")->type, APFSVolumeTYPE::ResumeMismatch);
       }},
      {"file system changed, backed up", setPreboot(APFSVolumeTYPE::Backup, "HFS+"), noWorldChange, -1,
       "Korvi::Agent::RemapVolumeFail", "APFSVolume remap fail", "Preboot", "fail to remap APFSVolume", "",
       prebootType(APFSVolumeTYPE::ResumeMismatch)},
      {"file system changed, mismatched before", setPreboot(APFSVolumeTYPE::ResumeMismatch, "HFS+"), noWorldChange, -1,
       "Korvi::Agent::RemapVolumeFail", "APFSVolume remap fail", "Preboot", "fail to remap APFSVolume", "",
       prebootType(APFSVolumeTYPE::ResumeMismatch)},
      {"file system changed, excluded", setPreboot(APFSVolumeTYPE::Excluded, "HFS+"), noWorldChange, 0, "", "", "",
       "fail to remap APFSVolume", "", prebootType(APFSVolumeTYPE::ResumeMismatch)},
      {"a lost container held A and B",
       [](SnapshotInfo& info) {
         // Appended behind the container that still matches, with a uuid the current layout lacks.
         // The remap fails for this container as a whole, and its two Backup volumes are reported
         // joined by a comma, as "A,B".
         APFSContainer lost;
         lost.uuid = "0000-LOST";
         for (const char* name : {"A", "B"}) {
           APFSVolume volume;
           volume.uuid = std::string(name) + "-UUID";
           volume.alias_name = name;
           volume.type = APFSVolumeTYPE::Backup;
           lost.apfs_volumes.push_back(volume);
         }
         // An excluded group is marked as a mismatch along with its member, but adds no name to
         // the reported volumes, so the expected text stays "A,B".
         APFSVolumeGroup group;
         group.uuid = "G-UUID";
         group.type = APFSVolumeTYPE::Excluded;
         group.apfs_volumes.resize(1);
         lost.apfs_volume_groups.push_back(group);
         info.device_spec.disk_layout.apfs_containers.push_back(lost);
       },
       noWorldChange, -1, "Korvi::Agent::RemapVolumeFail", "uuid not found", "A,B",
       "fail to find key '0000-LOST' in '9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44'", "",
       [](SnapshotInfo& info, const Json::Value&) {
         const APFSContainer& lost = info.device_spec.disk_layout.apfs_containers.at(1);
         for (const APFSVolume& volume : lost.apfs_volumes) EXPECT_EQ(volume.type, APFSVolumeTYPE::ResumeMismatch);
         EXPECT_EQ(lost.apfs_volume_groups[0].type, APFSVolumeTYPE::ResumeMismatch);
         EXPECT_EQ(lost.apfs_volume_groups[0].apfs_volumes[0].type, APFSVolumeTYPE::ResumeMismatch);
       }},
      {"snapshot failed before",
       [](SnapshotInfo& info) {
         // A volume whose snapshot failed in the earlier run is left as it was. Its outdated path
         // "/old" differs from the current one and must survive, while the result stays 0 and the
         // status becomes partial.
         find(info, "disk3s2")->type = APFSVolumeTYPE::SnapshotFail;
         find(info, "disk3s2")->mount_path = "/old";
       },
       noWorldChange, 0, "", "", "", "", "partial",
       [](SnapshotInfo& info, const Json::Value&) {
         EXPECT_EQ(find(info, "disk3s2")->type, APFSVolumeTYPE::SnapshotFail);
         EXPECT_EQ(find(info, "disk3s2")->mount_path, "/old");
       }},
      {"mount path moved", noRecordChange,
       [](Json::Value& world) { world["containers"][0]["volumes"][2]["mount_point"] = "/Volumes/Preboot"; }, 0, "", "",
       "", "{} remap APFSVolume", "",
       [](SnapshotInfo& info, const Json::Value&) {
         // The new path is copied into the record, and the type is not touched by that. This is
         // the case that expects the re-mapped log line.
         EXPECT_EQ(find(info, "disk3s2")->mount_path, "/Volumes/Preboot");
         EXPECT_EQ(find(info, "disk3s2")->type, APFSVolumeTYPE::Unsupported);
       },
       true},
  };
  // Added before the clean world is saved, so that each case starts with the daemon's snapshot in
  // place.
  mac_.addSnapshot("disk3s5", kName, kSnapshotUuid);
  std::filesystem::create_directories(mac_.root() + "/Volumes/Preboot");
  const Json::Value clean = mac_.world();
  // The records are built from this same layout, so a stored record and the current disks agree
  // until a case changes one of them.
  const DiskLayout current = currentLayout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's edits and also the renames the remap itself made in the world.
    mac_.setWorld(clean);
    SnapshotInfo info = storedRecord(current);
    c.changeRecord(info);
    Json::Value world = mac_.world();
    c.changeWorld(world);
    mac_.setWorld(world);
    korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"snapshot"});
    // Error and status live in the context, so a new one per case keeps an earlier failure out of
    // the next comparison.
    BackupContext context;
    std::string errorVolume;
    if (c.readLayout) {
      EXPECT_EQ(Snapshot::remapSnapshot(&context, info, errorVolume), c.result);
    } else {
      EXPECT_EQ(Snapshot::remapDeviceSpec(&context, info, current, errorVolume), c.result == 0);
    }
    EXPECT_EQ(context.getBackupError().exception, c.exception);
    EXPECT_EQ(context.getBackupError().message, c.message);
    EXPECT_EQ(errorVolume, c.errorVolume);
    EXPECT_EQ(context.getStatus(), c.status);
    const std::string text = log.text();
    if (!c.logLine.empty()) {
      EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
    }
    // Only a volume whose values changed is logged as re-mapped.
    EXPECT_EQ(text.find("{} remap APFSVolume") != std::string::npos, c.logLine == "{} remap APFSVolume") << text;
    // The world is fetched again instead of passing the local copy, which was taken before the
    // remap and would not show a snapshot it renamed.
    c.check(info, mac_.world());
  }
}

TEST_F(SnapshotRemapTest, NoContainerNowLosesEveryStoredOne) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"snapshot"});
  mac_.addSnapshot("disk3s5", kName, kSnapshotUuid);
  SnapshotInfo info = storedRecord(currentLayout());
  BackupContext context;
  std::string errorVolume;
  // An empty layout gives the search no container to compare with, which the log shows as '{ }'.
  // Both members of the boot group are then reported, the system volume too, although its own
  // stored type is Unsupported: the group's Backup type brings them in.
  EXPECT_FALSE(Snapshot::remapDeviceSpec(&context, info, DiskLayout(), errorVolume));
  EXPECT_NE(log.text().find("fail to find key '9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44' in '{ }'"), std::string::npos);
  EXPECT_EQ(errorVolume, "Macintosh HD,Macintosh HD - Data");
  EXPECT_EQ(info.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].type, APFSVolumeTYPE::ResumeMismatch);
}

TEST_F(SnapshotRemapTest, OnlyBackedUpItemsNeedABackup) {
  SnapshotInfo info = storedRecord(currentLayout());
  EXPECT_TRUE(Snapshot::needBackup(info));
  std::vector<std::string> names;
  EXPECT_TRUE(Snapshot::needBackup(info.device_spec.disk_layout.apfs_containers[0], names));
  // The group has type Backup, and the names collected are those of its members, in their order,
  // not a name for the group.
  EXPECT_EQ(names, (std::vector<std::string>{"Macintosh HD", "Macintosh HD - Data"}));
  // Changing the group's type is enough to turn the answer, although its Data member still has
  // type Backup. For grouped volumes the group decides.
  info.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].type = APFSVolumeTYPE::SnapshotFail;
  EXPECT_FALSE(Snapshot::needBackup(info));
  PhysicalStore store;
  // A default store has nothing to back up. `names` still holds the two entries from above, so
  // just the return value is checked here.
  EXPECT_FALSE(Snapshot::needBackup(store, names));
}

}  // namespace snapshot_remap_test
