// Disk identifiers, volume roles and sizes; the APFS snapshot calls on volumes of the macOS
// stand-in world; the diskutil lookups of snapshots, the root container and free space.
#include <korvi-daemon/mac-utils/command_utils.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/property_list.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The lookups' own pauses, apart from the executor's 500 ms after a failed try.
std::vector<double> lookupPauses(const tolvkit::testing::RecordingTimeSource& clock) {
  std::vector<double> pauses;
  for (double s : clock.sleptSeconds()) {
    if (s >= 1) pauses.push_back(s);
  }
  return pauses;
}

// The basic world with the data volume's mount point present below the platform root.
struct SnapshotWorld {
  SnapshotWorld() { std::filesystem::create_directories(mac.root() + "/System/Volumes/Data"); }

  std::vector<std::string> snapshotNames() const {
    std::vector<std::string> names;
    const Json::Value world = mac.world();
    for (const Json::Value& s : world["containers"][0]["volumes"][1]["snapshots"]) {
      names.push_back(s["name"].asString());
    }
    return names;
  }

  tolvkit::testing::MacosStandin mac;
};

const char* const kDataSnapshot = "com.apple.TimeMachine.2026-12-14-100000.local";

TEST(DiskIdentifierTest, IdentifiersSplitIntoNumbersAndBack) {
  struct Case {
    std::string identifier;
    int disk;
    int partition;  // both preset to -1
  };
  const Case cases[] = {
      {"disk3s5", 3, 5},
      {"disk12", 12, -1},
      {"/dev/disk4s2s1", 4, 2},
      {"Disk from APFS operation: disk3s7", 3, 7},
      {"", -1, -1},
      {"disk", -1, -1},  // no digits: nothing to read, so nothing changes (never disk 0)
      // a number beyond int is refused, and with it the whole text: never a wrapped or half number
      {"disk2147483647s2147483647", 2147483647, 2147483647},
      {"disk2147483648", -1, -1},
      {"disk99999999999999999999s1", -1, -1},
      {"disk3s4294967301", -1, -1},
  };
  for (const Case& c : cases) {
    int disk = -1;
    int partition = -1;
    parseIdentifier(c.identifier, disk, partition);
    EXPECT_EQ(disk, c.disk) << c.identifier;
    EXPECT_EQ(partition, c.partition) << c.identifier;
  }
  EXPECT_EQ(getIdentifier(3, -1), "disk3");
  EXPECT_EQ(getIdentifier(3, 5), "disk3s5");
  EXPECT_EQ(getDevicePath(3, 5), "/dev/disk3s5");
}

TEST(DiskIdentifierTest, VersionsSizesRolesAndGroupNames) {
  EXPECT_EQ(getMacVersion("10.15.7"), 1);
  EXPECT_EQ(getMacVersion("11.7"), 2);
  EXPECT_EQ(getMacVersion("12.6.1"), 3);
  EXPECT_EQ(getMacVersion("13.0"), 4);
  EXPECT_EQ(getMacVersion("14.1"), 0);
  EXPECT_EQ(getMacVersion(""), 0);
  EXPECT_EQ(getMacVersion("beta"), 0);

  const uint64_t gib = 1024ULL * 1024 * 1024;
  EXPECT_EQ(containerSizeToTemplateSize(0), 164282499072ULL);
  EXPECT_EQ(containerSizeToTemplateSize(128 * gib), 164282499072ULL);
  EXPECT_EQ(containerSizeToTemplateSize(128 * gib + 1), 329638739968ULL);
  EXPECT_EQ(containerSizeToTemplateSize(8192 * gib), 10554882129920ULL);
  EXPECT_EQ(containerSizeToTemplateSize(10240 * gib), 42220602261504ULL);

  korvi::testing::LogCapture log;
  PropertyList data;
  ASSERT_EQ(data.load("<plist><dict><key>Roles</key><array><string>Data</string></array></dict></plist>"), 0);
  EXPECT_EQ(fillVolumeRoles(data), 0x40);
  PropertyList systemAndVm;
  ASSERT_EQ(
      systemAndVm.load(
          "<plist><dict><key>Roles</key><array><string>System</string><string>VM</string></array></dict></plist>"),
      0);
  EXPECT_EQ(fillVolumeRoles(systemAndVm), 0x9);
  EXPECT_EQ(fillVolumeRoles(PropertyList()), 0);
  EXPECT_FALSE(log.contains("dosen't know"));
  PropertyList unknown;
  ASSERT_EQ(unknown.load("<plist><dict><key>Roles</key><array><string>Games</string></array></dict></plist>"), 0);
  EXPECT_EQ(fillVolumeRoles(unknown), 0);
  EXPECT_EQ(occurrences(log.text(), "[ERROR]"), 1U) << log.text();
  EXPECT_TRUE(log.contains("volume string: 'Games', dosen't know what type is."));

  APFSVolumeGroup group;
  group.apfs_volumes.resize(2);
  group.apfs_volumes[0].alias_name = "Macintosh HD";
  group.apfs_volumes[1].alias_name = "Macintosh HD - Data";
  EXPECT_EQ(getVolumeNameList(group), "Macintosh HD, Macintosh HD - Data");
  EXPECT_EQ(getVolumeNameList(APFSVolumeGroup()), "");
}

TEST(DiskIdentifierTest, DebugPauseWaitsForTheStopFileAndRemovesIt) {
  tolvkit::testing::TempDir root;
  tolvkit::testing::ScopedEnv platformRoot("KORVI_PLATFORM_ROOT", root.path());
  std::filesystem::create_directories(root.file("tmp"));
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  clock.setSleepHook([&](uint64_t) {
    if (clock.sleptMillis().size() == 3) tolvkit::testing::writeFile(root.file("tmp/stop"), "");
  });
  korvi::testing::LogCapture log;
  wait_for_file();
  EXPECT_EQ(clock.sleptMillis(), (std::vector<uint64_t>{500, 500, 500}));
  EXPECT_FALSE(std::filesystem::exists(root.file("tmp/stop")));
  EXPECT_TRUE(log.contains("wait for file, generate '/tmp/stop' file to continue..."));
  EXPECT_FALSE(log.contains("cannot rm tmp file"));
}

TEST(SnapshotCallTest, RenameAndDeleteChangeTheVolumesSnapshots) {
  SnapshotWorld w;
  korvi::testing::LogCapture log;
  EXPECT_EQ(renameSnapshot(kDataSnapshot, "korvi-base", "/System/Volumes/Data"), 0);
  EXPECT_EQ(w.snapshotNames(), (std::vector<std::string>{"korvi-base"}));
  EXPECT_TRUE(log.contains("fs_snapshot_rename mount_path: '/System/Volumes/Data', old snapshot id: '" +
                           std::string(kDataSnapshot) + "', new snapshot id: 'korvi-base'"));

  EXPECT_EQ(renameSnapshot("missing", "other", "/System/Volumes/Data"), -2);
  EXPECT_TRUE(log.contains("fs_snapshot_rename failed(No such file or directory)")) << log.text();
  EXPECT_EQ(renameSnapshot("korvi-base", "x", "/Volumes/Nowhere"), -1);
  EXPECT_TRUE(log.contains("open '/Volumes/Nowhere' failed with error No such file or directory"));

  EXPECT_EQ(deleteSnapshot("missing", "/System/Volumes/Data"), -1);
  EXPECT_EQ(deleteSnapshot("korvi-base", "/Volumes/Nowhere"), -1);
  EXPECT_EQ(deleteSnapshot("korvi-base", "/System/Volumes/Data"), 0);
  EXPECT_TRUE(w.snapshotNames().empty());
}

TEST(SnapshotCallTest, BackedSnapshotsFollowRenameAndDelete) {
  const std::string why = tolvkit::testing::MacosStandin::realBytesUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  tolvkit::testing::MacosStandin mac;
  mac.backContainer("disk3");
  tolvkit::testing::writeFile(mac.root() + "/System/Volumes/Data/file", "kept");
  mac.addSnapshot("disk3s5", "korvi-1", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

  ASSERT_EQ(renameSnapshot("korvi-1", "korvi-2", "/System/Volumes/Data"), 0);
  const std::string renamed = mac.world()["containers"][0]["volumes"][1]["snapshots"][1]["backing"].asString();
  EXPECT_EQ(std::filesystem::path(renamed).filename(), "korvi-2");
  EXPECT_EQ(tolvkit::testing::readFile(renamed + "/file"), "kept");

  ASSERT_EQ(deleteSnapshot("korvi-2", "/System/Volumes/Data"), 0);
  EXPECT_FALSE(std::filesystem::exists(renamed));
}

TEST(SnapshotCallTest, BlessedSnapshotIsFoundOrLookedForFiveTimes) {
  SnapshotWorld w;
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  korvi::testing::LogCapture log;

  std::string name = "untouched";
  EXPECT_TRUE(getBlessedSnapshotId("Macintosh HD", "/", name));
  EXPECT_EQ(name, "com.apple.os.update-5C3F1B9E2D7A");
  EXPECT_TRUE(clock.sleptSeconds().empty());

  name = "untouched";
  EXPECT_FALSE(getBlessedSnapshotId("Macintosh HD - Data", "/System/Volumes/Data", name));
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>(5, 10.0)));
  EXPECT_TRUE(log.contains("No blessed APFS snapshot for 'Macintosh HD - Data' in 5 try"));
  EXPECT_TRUE(log.contains("[ERROR]")) << log.text();
  EXPECT_TRUE(log.contains("No blessed APFS snapshot for 'Macintosh HD - Data'\n")) << log.text();

  clock.clearSleeps();
  EXPECT_FALSE(getBlessedSnapshotId("gone", "/Volumes/Nowhere", name));
  EXPECT_TRUE(log.contains("fsctl APFSIOC_SNAP_LOOKUP failed with No such file or directory in 1 try"));
  EXPECT_EQ(clock.sleptSeconds().size(), 5U);
}

TEST(SnapshotLookupTest, NamesAndUuidsTranslateOrComeBackEmptyAfterFiveListings) {
  tolvkit::testing::MacosStandin mac;
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  korvi::testing::LogCapture log;

  EXPECT_EQ(getSnapshotUuidFromId("disk3s5", kDataSnapshot), "4D5E6F7A-8B9C-4D0E-1F2A-3B4C5D6E7F99");
  EXPECT_EQ(getSnapshotIdFromUuid("/System/Volumes/Data", "4D5E6F7A-8B9C-4D0E-1F2A-3B4C5D6E7F99"), kDataSnapshot);
  EXPECT_TRUE(clock.sleptSeconds().empty());
  mac.clearCalls();

  EXPECT_EQ(getSnapshotUuidFromId("disk3s5", "korvi-missing"), "");
  EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>(5, 10.0)));
  ASSERT_EQ(mac.calls().size(), 5U);
  EXPECT_EQ(mac.calls()[4].argv, (std::vector<std::string>{"diskutil", "apfs", "listsnapshots", "-plist", "disk3s5"}));
  EXPECT_TRUE(log.contains("Cannot find APFS snapshot uuid for 'korvi-missing' in 5 try"));
  EXPECT_TRUE(log.contains("Cannot find APFS snapshot uuid for 'korvi-missing'\n"));

  clock.clearSleeps();
  EXPECT_EQ(getSnapshotIdFromUuid("disk9s9", "AAAA"), "");  // every listing fails
  EXPECT_EQ(lookupPauses(clock), (std::vector<double>(5, 10.0)));
  EXPECT_EQ(occurrences(log.text(), "Fail to list apfs snapshots on 'disk9s9'."), 5U);
}

TEST(ContainerLookupTest, SystemContainerAndFreeSpace) {
  tolvkit::testing::MacosStandin mac;
  korvi::testing::LogCapture log;
  std::string identifier;
  ASSERT_EQ(getSystemContainerIdentifier(identifier), 0);
  EXPECT_EQ(identifier, "disk3");
  EXPECT_EQ(mac.calls()[0].argv, (std::vector<std::string>{"diskutil", "list", "-plist", "/"}));
  mac.addFault("diskutil", {"list"}, 1, "", "Could not find disk: /\n", 0, 1);
  EXPECT_EQ(getSystemContainerIdentifier(identifier), -1);
  EXPECT_TRUE(log.contains("failed to list disk on '/'"));

  const uint64_t gib = 1024ULL * 1024 * 1024;
  struct Case {
    uint64_t ceiling;
    uint64_t free;
    int expected;
  };
  const Case cases[] = {
      {1024 * gib, 5 * gib, 0},    {1024 * gib, 5 * gib - 1, 2},  // 1% would be 10 GiB: 5 GiB is the cap
      {200 * gib, 2 * gib + 1, 0}, {200 * gib, 2 * gib - 1, 2},   // 1% of 200 GiB
      {1024 * gib, 0, 0},                                         // no capacity figure: skip
  };
  for (const Case& c : cases) {
    Json::Value world = mac.world();
    world["containers"][0]["ceiling"] = Json::UInt64(c.ceiling);
    world["containers"][0]["free"] = Json::UInt64(c.free);
    mac.setWorld(world);
    EXPECT_EQ(doFreeSpaceCheck("disk3"), c.expected) << c.ceiling << " " << c.free;
  }
  EXPECT_TRUE(log.contains("[WARNIN]")) << log.text();
  EXPECT_TRUE(log.contains("free space 0, total space 1099511627776"));
  EXPECT_TRUE(log.contains("free space not enough on 'disk3'"));

  const FreeSpaceThresholds marks = [](uint64_t) { return std::make_pair(uint64_t{100 * gib}, uint64_t{10 * gib}); };
  for (const auto& [free, expected] : {std::pair<uint64_t, int>{200 * gib, 0}, {50 * gib, 1}, {5 * gib, 2}}) {
    Json::Value world = mac.world();
    world["containers"][0]["free"] = Json::UInt64(free);
    mac.setWorld(world);
    EXPECT_EQ(doFreeSpaceCheck("disk3", marks), expected) << free;
  }
  mac.addFault("diskutil", {"apfs"}, 1);
  EXPECT_EQ(doFreeSpaceCheck("disk3"), 0);
  EXPECT_TRUE(log.contains("free space on disk 'disk3' error, just skip check"));
}

}  // namespace
