#include <korvi-daemon/volume_info/volume_info_manager.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr uint64_t kMiB = 1048576;

// [start, end) of each interval, in order.
std::vector<std::pair<uint64_t, uint64_t>> ranges(const DiskImage& image) {
  // Ends are exclusive, so one comparison of these pairs proves full cover: each end has to equal
  // the next start, and a gap or overlap of a single byte shows.
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const DiskInterval& interval : image.disk_intervals) out.emplace_back(interval.disk_start, interval.disk_end);
  return out;
}

std::vector<int32_t> partitionNumbers(const std::vector<APFSVolume>& volumes) {
  std::vector<int32_t> out;
  for (const APFSVolume& volume : volumes) out.push_back(volume.partition_number);
  return out;
}

// The empty roles array is what makes a volume built here read back with role 0, as "Extra" does
// in the ordering test.
Json::Value volume(const std::string& identifier, const std::string& name, const std::string& uuid) {
  Json::Value v;
  v["identifier"] = identifier;
  v["name"] = name;
  v["uuid"] = uuid;
  v["roles"] = Json::Value(Json::arrayValue);
  v["mount_point"] = "";
  v["consumed"] = Json::UInt64(4096);
  return v;
}

// Offset and size are in bytes and are not checked here, so tests can build coinciding or
// overlapping partitions on purpose. Optional keys such as file_system or container are added to
// the returned value.
Json::Value partition(const std::string& identifier, uint64_t offset, uint64_t size) {
  Json::Value p;
  p["identifier"] = identifier;
  p["content"] = "Microsoft Basic Data";
  p["name"] = "";
  p["size"] = Json::UInt64(size);
  p["offset"] = Json::UInt64(offset);
  p["uuid"] = identifier + "-UUID";
  return p;
}

Json::Value disk(const std::string& identifier, const std::string& scheme, uint64_t size, Json::Value partitions) {
  Json::Value d;
  d["identifier"] = identifier;
  d["media_name"] = "USB Stick";
  d["bus"] = "USB";
  d["scheme"] = scheme;
  d["internal"] = false;
  d["size"] = Json::UInt64(size);
  d["uuid"] = identifier + "-UUID";
  // A null value, as from Json::Value(), becomes an empty array, so a disk without partitions
  // still has a list.
  d["partitions"] = partitions.isNull() ? Json::Value(Json::arrayValue) : partitions;
  return d;
}

class VolumeInfoManagerTest : public ::testing::Test {
 protected:
  // Uses a new manager for each call, so nothing kept by an earlier read can reach this one.
  // Passes on initialize's result: 0, or -1 when a step the layout cannot do without fails.
  int read(DiskLayout& layout) {
    layout.clear();
    VolumeInfoManager manager;
    return manager.initialize(layout);
  }

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::FixedDeviceInfo device_{"14.2.1-x64-arm"};
};

TEST_F(VolumeInfoManagerTest, TheBasicMacsLayout) {
  DiskLayout layout;
  ASSERT_EQ(read(layout), 0);

  ASSERT_EQ(layout.apfs_containers.size(), 1U);
  const APFSContainer& container = layout.apfs_containers[0];
  EXPECT_EQ(container.uuid, "9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44");
  EXPECT_EQ(container.identifier, "disk3");
  EXPECT_EQ(container.disk_number, 3);
  EXPECT_EQ(container.total_size, 494384795648ULL);
  EXPECT_EQ(container.used_size, 494384795648ULL - 321987654321ULL);
  EXPECT_EQ(container.bus_protocol, "Apple Fabric");
  EXPECT_EQ(container.block_size, 4096);
  ASSERT_EQ(container.physical_stores.size(), 1U);
  const PhysicalStore& store = container.physical_stores[0];
  EXPECT_EQ(store.identifier, "disk0s2");
  EXPECT_EQ(store.uuid, "A4D2B8E6-1C3F-4A5B-9D7E-2F6C8B0A1E22");
  EXPECT_EQ(store.size, 494384795648ULL);
  EXPECT_TRUE(store.internal);
  EXPECT_EQ(store.media_name, "APPLE SSD AP0512Z Media");

  ASSERT_EQ(container.apfs_volume_groups.size(), 1U);
  const APFSVolumeGroup& group = container.apfs_volume_groups[0];
  EXPECT_EQ(group.uuid, "E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66");
  EXPECT_TRUE(group.is_boot_volume_group);
  ASSERT_EQ(group.apfs_volumes.size(), 2U);
  const APFSVolume& system = group.apfs_volumes[0];
  EXPECT_EQ(system.identifier, "disk3s1");
  EXPECT_EQ(system.uuid, "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C55");
  EXPECT_EQ(system.alias_name, "Macintosh HD");
  EXPECT_EQ(system.disk_number, 3);
  EXPECT_EQ(system.partition_number, 1);
  // Roles are compared as numbers, each a separate power of two: 1 for the volume at "/", 64 for
  // the one at /System/Volumes/Data, 16 for Preboot.
  EXPECT_EQ(system.role, 1);
  EXPECT_EQ(system.used_size, 10737418240ULL);
  EXPECT_EQ(system.file_system, "APFS");
  EXPECT_EQ(system.mount_path, "/");
  EXPECT_EQ(system.type, APFSVolumeTYPE::NotAnalysed);
  EXPECT_EQ(group.apfs_volumes[1].identifier, "disk3s5");
  EXPECT_EQ(group.apfs_volumes[1].role, 64);
  EXPECT_EQ(group.apfs_volumes[1].mount_path, "/System/Volumes/Data");

  // Partitions 1 and 5 are absent because they belong to the volume group: a volume appears in its
  // group or in this list, not in both.
  EXPECT_EQ(partitionNumbers(container.apfs_volumes), (std::vector<int32_t>{2, 6}));
  EXPECT_EQ(container.apfs_volumes[0].alias_name, "Preboot");
  EXPECT_EQ(container.apfs_volumes[0].role, 16);
  EXPECT_EQ(container.apfs_volumes[1].role, 8);

  // The container's synthesized disk is no disk image: disk0 alone is, cut at its partitions.
  ASSERT_EQ(layout.disk_images.size(), 1U);
  const DiskImage& disk0 = layout.disk_images[0];
  EXPECT_EQ(disk0.disk_number, 0);
  EXPECT_EQ(disk0.content, "GUID_partition_scheme");
  EXPECT_FALSE(disk0.is_mbr);
  EXPECT_EQ(disk0.size, 500277790720ULL);
  EXPECT_EQ(disk0.bus_protocol, "Apple Fabric");
  EXPECT_EQ(disk0.block_size, 512);
  // disk0's partitions lie back to back from byte 20480, so each bound is the previous one plus a
  // size: s2 is 524308480, s3 is 494909104128, end is 500277768192. The 22528 bytes left after
  // that are less than a MiB, so the tail stays one interval.
  const uint64_t s2 = 20480 + 524288000ULL;
  const uint64_t s3 = s2 + 494384795648ULL;
  const uint64_t end = s3 + 5368664064ULL;
  EXPECT_EQ(ranges(disk0), (std::vector<std::pair<uint64_t, uint64_t>>{
                               {0, 20480}, {20480, s2}, {s2, s3}, {s3, end}, {end, 500277790720ULL}}));
  // Space outside the partitions has no device of its own: it shows block_size -1 and an empty
  // identifier instead of inheriting the disk's 512.
  EXPECT_EQ(disk0.disk_intervals[0].block_size, -1);
  EXPECT_EQ(disk0.disk_intervals[0].identifier, "");
  EXPECT_EQ(disk0.disk_intervals[1].identifier, "disk0s1");
  EXPECT_EQ(disk0.disk_intervals[1].content, "Apple_APFS_ISC");
  EXPECT_EQ(disk0.disk_intervals[2].identifier, "disk0s2");
  EXPECT_EQ(disk0.disk_intervals[2].file_system, "APFSPhysicalStores");
  EXPECT_EQ(disk0.disk_intervals[2].size, 494384795648ULL);
  EXPECT_EQ(disk0.disk_intervals[3].file_system, "");
}

// From macOS 11 on, "/" is the system volume's sealed snapshot, which names the volume only once its
// last slice is cut; on 10.15 the root is the volume itself.
TEST_F(VolumeInfoManagerTest, TheBootGroupIsFoundFromTheRootsIdentifier) {
  // Version and root device have to fit together for the group to be marked. Under 13.4.1,
  // disk3s1s1 is cut to disk3s1, a member of the group. Under 10.15.7 nothing is cut, so disk3s1s1
  // equals no volume's identifier; the read still succeeds and only the flag stays false.
  struct Case {
    std::string version;
    std::string mountDevice;
    bool boot;
  };
  for (const Case& c : {Case{"13.4.1-x64-arm", "disk3s1s1", true}, Case{"10.15.7-x64-intel", "", true},
                        Case{"10.15.7-x64-intel", "disk3s1s1", false}, Case{"11.7-x64-intel", "", false}}) {
    Json::Value world = mac_.world();
    world["containers"][0]["volumes"][0]["mount_device"] = c.mountDevice;
    mac_.setWorld(world);
    // Has to live until the read is done: it puts the case's version in place of the fixture's
    // 14.2.1, and the version decides whether a slice is cut.
    korvi::testing::FixedDeviceInfo device(c.version);
    DiskLayout layout;
    ASSERT_EQ(read(layout), 0) << c.version;
    EXPECT_EQ(layout.apfs_containers[0].apfs_volume_groups[0].is_boot_volume_group, c.boot)
        << c.version << " " << c.mountDevice;
  }
}

TEST_F(VolumeInfoManagerTest, StandAloneVolumesComeInPartitionOrder) {
  Json::Value world = mac_.world();
  // A reference into the local world, so the assignment below replaces the list in place; by then
  // reordered holds its own copies of the entries.
  Json::Value& volumes = world["containers"][0]["volumes"];
  Json::Value reordered(Json::arrayValue);
  reordered.append(volumes[3]);  // disk3s6
  reordered.append(volume("disk3s4", "Extra", "4A4A4A4A-0000-4000-8000-000000000004"));
  reordered.append(volumes[2]);  // disk3s2
  reordered.append(volumes[1]);
  reordered.append(volumes[0]);
  volumes = reordered;
  mac_.setWorld(world);
  DiskLayout layout;
  ASSERT_EQ(read(layout), 0);
  // The listing order is now 6, 4, 2, 5, 1. The stand-alone volumes come out sorted as 2, 4, 6,
  // which puts Extra at index 1.
  EXPECT_EQ(partitionNumbers(layout.apfs_containers[0].apfs_volumes), (std::vector<int32_t>{2, 4, 6}));
  EXPECT_EQ(layout.apfs_containers[0].apfs_volumes[1].alias_name, "Extra");
  EXPECT_EQ(layout.apfs_containers[0].apfs_volumes[1].role, 0);
  // A group's members keep the order of the group listing.
  EXPECT_EQ(partitionNumbers(layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes),
            (std::vector<int32_t>{5, 1}));
}

TEST_F(VolumeInfoManagerTest, AGroupMemberTheApfsListingLacksFailsTheRead) {
  // This listing puts disk3s9 beside disk3s1 in the group, while the APFS listing knows no
  // disk3s9. The read has to end with -1 instead of returning a group that silently lacks a
  // member.
  const std::string groups = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Containers</key><array><dict>
<key>APFSContainerUUID</key><string>9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44</string>
<key>VolumeGroups</key><array><dict>
<key>APFSVolumeGroupUUID</key><string>E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66</string>
<key>Volumes</key><array>
<dict><key>DeviceIdentifier</key><string>disk3s1</string></dict>
<dict><key>DeviceIdentifier</key><string>disk3s9</string></dict>
</array></dict></array></dict></array></dict></plist>
)";
  mac_.addFault("diskutil", {"apfs", "listvolumegroups"}, 0, groups);
  korvi::testing::LogCapture log;
  DiskLayout layout;
  EXPECT_EQ(read(layout), -1);
  EXPECT_TRUE(log.contains("Fail to fill volume info.")) << log.text();
  EXPECT_TRUE(log.contains("Fill volumes to apfs containers failed.")) << log.text();
}

// Disks of other partition schemes: a master boot record keeps the MiB before each partition apart,
// every disk keeps its last MiB apart, and a disk without partitions is one interval.
TEST_F(VolumeInfoManagerTest, DisksAreCutIntoIntervalsThatCoverThem) {
  Json::Value world = mac_.world();
  Json::Value mbr1(Json::arrayValue);
  // disk4's partition takes 1 MiB to 3 MiB of 8. The MiB in front is the whole leading gap, so it
  // needs no further cut; the 5 MiB behind are cut at 7 MiB to keep the last one apart.
  mbr1.append(partition("disk4s1", kMiB, 2 * kMiB));
  mbr1[0]["file_system"] = "MS-DOS FAT32";
  mbr1[0]["name"] = "STICK";
  mbr1[0]["volume_uuid"] = "0C0C0C0C-0000-4000-8000-00000000000C";
  mbr1[0]["mount_point"] = "/Volumes/STICK";
  world["disks"].append(disk("disk4", "FDisk_partition_scheme", 8 * kMiB, mbr1));
  Json::Value mbr3(Json::arrayValue);
  // With 3 MiB free in front, the master boot record rule shows as a cut at 2 MiB. The partition
  // runs to the disk's end at 4 MiB, so there is no tail to split.
  mbr3.append(partition("disk5s1", 3 * kMiB, kMiB));
  world["disks"].append(disk("disk5", "FDisk_partition_scheme", 4 * kMiB, mbr3));
  Json::Value gpt(Json::arrayValue);
  // The 20480 bytes in front are less than a MiB and stay one interval; the 5 MiB after the
  // partition's end at 11 MiB are cut at 15 MiB.
  gpt.append(partition("disk6s1", 20480, 11 * kMiB - 20480));
  world["disks"].append(disk("disk6", "GUID_partition_scheme", 16 * kMiB, gpt));
  // With no partition to cut at, not even the last MiB is split off: the single interval covers
  // all 2 MiB and carries the disk's own identifier.
  world["disks"].append(disk("disk7", "", 2 * kMiB, Json::Value()));
  world["disks"][4]["media_name"] = "Card";
  mac_.setWorld(world);

  DiskLayout layout;
  ASSERT_EQ(read(layout), 0);
  ASSERT_EQ(layout.disk_images.size(), 5U);
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  const DiskImage& disk4 = layout.disk_images[1];
  EXPECT_TRUE(disk4.is_mbr);
  EXPECT_EQ(disk4.disk_number, 4);
  EXPECT_EQ(disk4.bus_protocol, "USB");
  EXPECT_EQ(ranges(disk4), (Ranges{{0, kMiB}, {kMiB, 3 * kMiB}, {3 * kMiB, 7 * kMiB}, {7 * kMiB, 8 * kMiB}}));
  const DiskInterval& stick = disk4.disk_intervals[1];
  EXPECT_EQ(stick.identifier, "disk4s1");
  EXPECT_EQ(stick.alias_name, "STICK");
  EXPECT_EQ(stick.file_system, "MS-DOS FAT32");
  EXPECT_EQ(stick.volume_uuid, "0C0C0C0C-0000-4000-8000-00000000000C");
  EXPECT_EQ(stick.mount_path, "/Volumes/STICK");
  EXPECT_EQ(stick.content, "Microsoft Basic Data");
  EXPECT_EQ(stick.block_size, 512);
  EXPECT_EQ(stick.size, 2 * kMiB);
  EXPECT_EQ(disk4.disk_intervals[2].size, 4 * kMiB);

  EXPECT_EQ(ranges(layout.disk_images[2]), (Ranges{{0, 2 * kMiB}, {2 * kMiB, 3 * kMiB}, {3 * kMiB, 4 * kMiB}}));

  const DiskImage& disk6 = layout.disk_images[3];
  EXPECT_FALSE(disk6.is_mbr);
  EXPECT_EQ(ranges(disk6), (Ranges{{0, 20480}, {20480, 11 * kMiB}, {11 * kMiB, 15 * kMiB}, {15 * kMiB, 16 * kMiB}}));
  EXPECT_EQ(disk6.disk_intervals.back().size, kMiB);

  const DiskImage& disk7 = layout.disk_images[4];
  ASSERT_EQ(ranges(disk7), (Ranges{{0, 2 * kMiB}}));
  EXPECT_EQ(disk7.disk_intervals[0].identifier, "disk7");
  EXPECT_EQ(disk7.disk_intervals[0].size, 2 * kMiB);
  EXPECT_EQ(disk7.disk_intervals[0].block_size, 512);
}

// A whole disk is both a container's physical store and a disk image, and a disk without partitions is its own
// interval: one read of the layout still describes every disk once; the next read describes them afresh.
TEST_F(VolumeInfoManagerTest, EachDiskIsDescribedOnceARead) {
  Json::Value world = mac_.world();
  world["disks"].append(disk("disk7", "", 2 * kMiB, Json::Value()));
  mac_.setWorld(world);
  // One manager serves both passes, unlike in read(), because what it keeps between reads is under
  // test here.
  VolumeInfoManager manager;
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    mac_.clearCalls();
    manager.clear();
    DiskLayout layout;
    ASSERT_EQ(manager.initialize(layout), 0);
    ASSERT_EQ(layout.disk_images.size(), 2U);
    EXPECT_EQ(layout.disk_images[1].disk_intervals.size(), 1U);
    std::map<std::string, int> described;
    for (const auto& call : mac_.calls()) {
      // Counts only calls of the form diskutil info -plist <identifier>, four arguments with the
      // tool's name; list and apfs commands are passed over.
      if (call.argv.size() == 4 && call.argv[1] == "info") ++described[call.argv[3]];
    }
    // A std::map iterates in key order, so these have to stay sorted as text. The root path counts
    // as an identifier of its own beside disk3s1.
    const std::vector<std::string> expected = {"/",       "disk0",   "disk0s1", "disk0s2", "disk0s3", "disk3",
                                               "disk3s1", "disk3s2", "disk3s5", "disk3s6", "disk7"};
    std::vector<std::string> seen;
    for (const auto& [identifier, times] : described) {
      seen.push_back(identifier);
      EXPECT_EQ(times, 1) << identifier;
    }
    EXPECT_EQ(seen, expected);
  }
}

// A partition list that does not place every partition once and in order is refused with an
// error naming the disk, never taken with a partition lost or intervals that overlap.
TEST_F(VolumeInfoManagerTest, AMalformedPartitionListIsRefusedNamingTheDisk) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> partitions;  // (offset, size) of disk4s1, disk4s2
    bool secondWithoutOffset;
    const char* line;
  };
  // Positions in the lines are bytes. In the second row disk4s1 starts at 1 MiB and is 2 MiB long,
  // so it ends at 3145728, and disk4s2's start at 2097152 falls inside it.
  const Case cases[] = {
      {"two partitions at one offset",
       {{kMiB, kMiB}, {kMiB, 2 * kMiB}},
       false,
       "Refuse the partition layout of disk disk4: partitions disk4s1 and disk4s2 both start at 1048576"},
      {"a partition starting inside the one before it",
       {{kMiB, 2 * kMiB}, {2 * kMiB, kMiB}},
       false,
       "Refuse the partition layout of disk disk4: partition disk4s2 starts at 2097152, inside the one before it "
       "(up to 3145728)"},
      // Last: the fault that drops the offset stays for the rest of the test.
      {"a partition without an offset",
       {{kMiB, kMiB}, {3 * kMiB, kMiB}},
       true,
       "Refuse the partition layout of disk disk4: partition disk4s2 has no offset"},
  };
  // Kept unchanged so that each row adds its own disk4; building on the previous row's world would
  // list disk4 twice.
  const Json::Value base = mac_.world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value world = base;
    Json::Value parts(Json::arrayValue);
    parts.append(partition("disk4s1", c.partitions[0].first, c.partitions[0].second));
    parts.append(partition("disk4s2", c.partitions[1].first, c.partitions[1].second));
    world["disks"].append(disk("disk4", "GUID_partition_scheme", 8 * kMiB, parts));
    mac_.setWorld(world);
    if (c.secondWithoutOffset) {
      // partition() gives each entry an offset, so the missing one is made by answering disk4s2's
      // info query with a plist that has size and content but no offset.
      mac_.addFault("diskutil", {"info", "-plist", "disk4s2"}, 0,
                    R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>DeviceIdentifier</key><string>disk4s2</string>
<key>Size</key><integer>1048576</integer>
<key>Content</key><string>Microsoft Basic Data</string>
</dict></plist>
)");
    }
    korvi::testing::LogCapture log;

    DiskLayout layout;
    EXPECT_EQ(read(layout), -1);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
}

// Each container's stores name its partition "APFSPhysicalStores", whichever container was listed
// last.
TEST_F(VolumeInfoManagerTest, EveryContainersStoreIsNamedAPhysicalStore) {
  Json::Value world = mac_.world();
  Json::Value parts(Json::arrayValue);
  parts.append(partition("disk1s1", 20480, 200 * kMiB));
  parts[0]["content"] = "EFI";
  parts[0]["file_system"] = "MS-DOS FAT32";
  parts.append(partition("disk1s2", 20480 + 200 * kMiB, 800 * kMiB));
  parts[1]["content"] = "Apple_APFS";
  // Ties disk1s2 to the second container, whose own entry names it under stores. disk4 is that
  // container's synthesized disk and is not among the world's disks, so only disk0 and disk1
  // become images.
  parts[1]["container"] = "disk4";
  world["disks"].append(disk("disk1", "GUID_partition_scheme", 1024 * kMiB, parts));
  Json::Value second;
  second["reference"] = "disk4";
  second["uuid"] = "4C4C4C4C-0000-4000-8000-000000000004";
  second["ceiling"] = Json::UInt64(800 * kMiB);
  second["free"] = Json::UInt64(700 * kMiB);
  second["stores"].append("disk1s2");
  second["volumes"].append(volume("disk4s1", "Travel", "4D4D4D4D-0000-4000-8000-000000000001"));
  world["containers"].append(second);
  // disk0s2 gets a file system name of its own, which must not win over its being a store.
  world["disks"][0]["partitions"][1]["file_system"] = "APFS";
  mac_.setWorld(world);

  DiskLayout layout;
  ASSERT_EQ(read(layout), 0);
  ASSERT_EQ(layout.apfs_containers.size(), 2U);
  // The container's entry names neither bus nor media: both values match disk1, the whole disk
  // under its store, whose "USB Stick" is expected with " Media" added.
  EXPECT_EQ(layout.apfs_containers[1].bus_protocol, "USB");
  EXPECT_FALSE(layout.apfs_containers[1].physical_stores[0].internal);
  EXPECT_EQ(layout.apfs_containers[1].physical_stores[0].media_name, "USB Stick Media");
  ASSERT_EQ(layout.disk_images.size(), 2U);
  EXPECT_EQ(layout.disk_images[0].disk_intervals[2].identifier, "disk0s2");
  EXPECT_EQ(layout.disk_images[0].disk_intervals[2].file_system, "APFSPhysicalStores");
  // Index 2 is the second partition, after the space in front and disk1s1. The latter is no store
  // and keeps the file system name the world gives it.
  EXPECT_EQ(layout.disk_images[1].disk_intervals[2].identifier, "disk1s2");
  EXPECT_EQ(layout.disk_images[1].disk_intervals[2].file_system, "APFSPhysicalStores");
  EXPECT_EQ(layout.disk_images[1].disk_intervals[1].file_system, "MS-DOS FAT32");
}

TEST_F(VolumeInfoManagerTest, EachFailingStepLogsItsLinesAndFailsTheRead) {
  struct Case {
    std::vector<std::string> args;
    int times;
    int result;
    std::vector<std::string> lines;
  };
  // Lines run from the failing call out to its callers. The last two rows show that a failed
  // answer is not kept: disk0 is asked for first for the physical store and again for its disk
  // image. One failure spares the second query and the read returns 0; with -1 both fail, and so
  // does the read.
  const std::vector<Case> cases = {
      {{"info", "-plist", "/"}, 1, -1, {"Fail to get root directory info.", "Fail to get boot disk identifier."}},
      {{"apfs", "list"}, 1, -1, {"Fail to list apfs containers.", "Fail to prepare apfs containers."}},
      {{"info", "-plist", "disk3"},
       1,
       -1,
       {"Fail to get disk info of disk3", "Fail to insert container.", "Fail to prepare apfs containers."}},
      {{"apfs", "listvolumegroups"},
       1,
       -1,
       {"Fail to list apfs volume groups.", "Fill volumes to apfs containers failed."}},
      {{"info", "-plist", "disk3s1"},
       1,
       -1,
       {"Fail to get disk info of disk3s1", "Fail to fill volume info.", "Fail to insert volume groups."}},
      {{"info", "-plist", "disk3s2"},
       1,
       -1,
       {"Fail to get disk info of disk3s2", "Fail to fill volume info.", "Fail to insert volumes."}},
      {{"list", "-plist"}, 1, -1, {"Fail to list disk.", "Prepare disk images failed."}},
      {{"info", "-plist", "disk0s3"},
       1,
       -1,
       {"Fail to get disk info of disk0s3", "Fail to insert disk interval.", "Fail to insert disk image."}},
      // The physical stores alone may fail: the container is kept.
      {{"info", "-plist", "disk0"}, 1, 0, {"Failed to insert physical stores."}},
      {{"info", "-plist", "disk0"},
       -1,
       -1,
       {"Failed to insert physical stores.", "Fail to setup disk image.", "Fail to insert disk image."}},
  };
  for (const Case& c : cases) {
    tolvkit::testing::MacosStandin mac;
    mac.addFault("diskutil", c.args, 1, "", "Could not find disk\n", 0, c.times);
    korvi::testing::LogCapture log;
    DiskLayout layout;
    EXPECT_EQ(read(layout), c.result) << c.args.back();
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(log.contains("ERROR") && log.contains(line)) << c.args.back() << ": " << line << "\n" << log.text();
    }
  }
}

TEST_F(VolumeInfoManagerTest, ABackedContainerReportsItsLiveSizes) {
  const std::string why = tolvkit::testing::MacosStandin::realBytesUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  mac_.backContainer("disk3", 256);
  {
    // The enclosing block closes the stream, which pushes its buffered bytes out, before the
    // layout is read.
    std::ofstream out(mac_.root() + "/System/Volumes/Data/eight-mib", std::ios::binary);
    const std::string block(kMiB, 'k');
    for (int i = 0; i < 8; ++i) out << block;
  }
  DiskLayout layout;
  ASSERT_EQ(read(layout), 0);
  const APFSContainer& container = layout.apfs_containers[0];
  EXPECT_EQ(container.total_size, 256 * kMiB);
  EXPECT_LT(container.used_size, container.total_size);
  const APFSVolume& data = container.apfs_volume_groups[0].apfs_volumes[1];
  ASSERT_EQ(data.alias_name, "Macintosh HD - Data");
  // The file alone accounts for the lower bound; the upper one leaves less than a MiB for anything
  // else the volume counts.
  EXPECT_GE(data.used_size, 8 * kMiB);
  EXPECT_LT(data.used_size, 9 * kMiB);
  // The file is not written back yet: the container still counts what its volume holds.
  EXPECT_GE(container.used_size, data.used_size);
  EXPECT_EQ(container.apfs_volumes[0].used_size, 0U);  // Preboot holds nothing here
}

TEST(VolumeInfoPathTest, ParentPath) {
  // The cut is at the last slash: "/Volumes/Data/" loses only its trailing slash, and "a/b" gives
  // "a". Where nothing is left before the slash, or there is none, as for "/Volumes" and
  // "Volumes", the result is "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Volumes/Data", "/Volumes"},
      {"/Volumes", "/"},
      {"Volumes", "/"},
      {"/", "/"},
      {"/a/b/c", "/a/b"},
      {"a/b", "a"},
      {"", "/"},
      {"/Volumes/Data/", "/Volumes/Data"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parentPath(path), parent) << path;
  // The trailing slash survives normalizeMountPath, so parentPath of such a path gives the folder
  // itself and not the one above it.
  EXPECT_EQ(normalizeMountPath("/Volumes/Data/"), "/Volumes/Data/");
}

TEST(VolumeInfoPathTest, ApplyingADiskFilterChangesNothing) {
  DiskFilter filter;
  filter.setExcludeExternal();
  VolumeInfoManager manager;
  EXPECT_EQ(manager.applyDiskFilter(filter), 0);
}

}  // namespace
