/*
 * Pins down which volumes and volume groups DiskAnalyzer marks for backup, and the reason it gives
 * for the rest. Small builders make a policy and a disk layout; a test runs analyzeDisk, which
 * writes the marks into the layout's own records, and compares type and reason there. The returned
 * bool tells whether the cache volume was found, not whether anything is backed up, so layoutOf
 * adds a cache volume to its layouts. The last test has VolumeInfoManager read its layout from a
 * simulated Mac instead of building it by hand.
 */
#include <korvi-daemon/volume_info/disk_analyzer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/volume_info/volume_info_manager.h>

namespace {

using Type = APFSVolumeTYPE;
using Reason = ExcludeReason;

// By default the custom list is empty and external drives are off. As the tables below expect,
// source type 1 takes the entire device, 2 takes just the boot group, and 3 goes by the names in
// custom_volume.
BackupPolicy policy(int32_t sourceType, std::vector<std::string> custom = {}, bool external = false) {
  BackupPolicy p;
  p.source_type = sourceType;
  p.custom_volume = std::move(custom);
  p.enable_backup_external = external;
  return p;
}

// Sets the two fields that the cases vary. The type and reason keep their defaults, which later
// checks on untouched members expect to be NotAnalysed and None.
APFSVolume volume(const std::string& name, int32_t role) {
  APFSVolume v;
  v.alias_name = name;
  v.role = role;
  return v;
}

APFSVolumeGroup group(std::vector<APFSVolume> members, bool boot) {
  APFSVolumeGroup g;
  g.apfs_volumes = std::move(members);
  g.is_boot_volume_group = boot;
  return g;
}

// The usual pair of a system volume (role 1) and its data volume (role 64). Only the boot flag
// differs between cases, because the custom scope treats a boot group differently from any other.
APFSVolumeGroup macintoshHd(bool boot) {
  return group({volume("Macintosh HD", 1), volume("Macintosh HD - Data", 64)}, boot);
}

// One container on `bus` holding the daemon's cache volume and `volumes` and `groups`.
DiskLayout layoutOf(const std::string& bus, std::vector<APFSVolume> volumes, std::vector<APFSVolumeGroup> groups) {
  // The container under test goes in first, so the tests find its records at index 0.
  APFSContainer container;
  container.bus_protocol = bus;
  container.apfs_volumes = std::move(volumes);
  container.apfs_volume_groups = std::move(groups);
  DiskLayout layout;
  layout.apfs_containers.push_back(std::move(container));
  // The cache volume sits in a second container, whose bus does not depend on `bus`. analyzeDisk
  // can then return true whatever the first container holds, and a test that needs a layout
  // without it removes it with pop_back.
  APFSContainer cache;
  cache.bus_protocol = "Apple Fabric";
  cache.apfs_volumes = {volume("Korvi_Backup_Reserved", 0)};
  layout.apfs_containers.push_back(std::move(cache));
  return layout;
}

// Type and reason are compared as one value, so a case that gets the right type for the wrong
// reason still fails.
struct Marks {
  Type type;
  Reason reason;
  bool operator==(const Marks& other) const { return type == other.type && reason == other.reason; }
};

// gtest uses this to print both marks as numbers when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Marks& marks) {
  return out << "{" << static_cast<int>(marks.type) << ", " << static_cast<int>(marks.reason) << "}";
}

// A template because volumes and groups are different types that both carry `type` and
// `exclude_reason`.
template <class Record>
Marks marksOf(const Record& record) {
  return {record.type, record.exclude_reason};
}

// The bus is judged before the scope is. Each case puts a stand-alone volume and a boot group in
// the same container, so one bus has to explain the marks of both.
TEST(DiskAnalyzerTest, TheContainersBusComesFirst) {
  struct Case {
    std::string bus;
    BackupPolicy policy;
    Marks volume;
    Marks group;
  };
  // Under source type 1 an external bus leaves out even the boot group, unless the policy enables
  // external drives. A disk image stays unsupported in both of its cases, though the first enables
  // external drives and the second selects the volume and the system by name.
  const std::vector<Case> cases = {
      {"USB", policy(1), {Type::Excluded, Reason::ExternalDevice}, {Type::Excluded, Reason::ExternalDevice}},
      {"Secure Digital", policy(1), {Type::Excluded, Reason::ExternalDevice}, {Type::Excluded, Reason::ExternalDevice}},
      {"USB", policy(1, {}, true), {Type::Backup, Reason::None}, {Type::Backup, Reason::None}},
      // Other scopes never leave an external drive out for being external.
      {"USB", policy(3, {"Stick"}), {Type::Backup, Reason::None}, {Type::Excluded, Reason::NotSelected}},
      {"USB", policy(2), {Type::Excluded, Reason::NotSelected}, {Type::Backup, Reason::None}},
      {"Disk Image",
       policy(1, {}, true),
       {Type::Unsupported, Reason::UnsupportedDevice},
       {Type::Unsupported, Reason::UnsupportedDevice}},
      {"Disk Image",
       policy(3, {"Stick", "$System_Volume"}),
       {Type::Unsupported, Reason::UnsupportedDevice},
       {Type::Unsupported, Reason::UnsupportedDevice}},
  };
  for (const Case& c : cases) {
    DiskLayout layout = layoutOf(c.bus, {volume("Stick", 0)}, {macintoshHd(true)});
    EXPECT_TRUE(DiskAnalyzer(c.policy).analyzeDisk(layout));
    EXPECT_EQ(marksOf(layout.apfs_containers[0].apfs_volumes[0]), c.volume) << c.bus << " " << c.policy.source_type;
    EXPECT_EQ(marksOf(layout.apfs_containers[0].apfs_volume_groups[0]), c.group)
        << c.bus << " " << c.policy.source_type;
  }
}

// The role is judged before the scope: a volume has to have a supported role before the policy's
// selection counts.
TEST(DiskAnalyzerTest, AStandAloneVolumeByRoleAndScope) {
  struct Case {
    int32_t role;
    BackupPolicy policy;
    Marks marks;
  };
  // Role 64 stays unsupported although the custom list names "Work", so a selection cannot
  // override the role. With role 0 the same list backs the volume up. The "$System_Volume" entry
  // does not select a stand-alone volume, even one with a supported role.
  const std::vector<Case> cases = {
      {16, policy(1), {Type::Unsupported, Reason::UnsupportedRole}},  // Preboot
      {4, policy(1), {Type::Unsupported, Reason::UnsupportedRole}},   // Recovery
      {64, policy(3, {"Work"}), {Type::Unsupported, Reason::UnsupportedRole}},
      {-1, policy(1), {Type::Unsupported, Reason::UnsupportedRole}},
      {0, policy(1), {Type::Backup, Reason::None}},
      {1, policy(1), {Type::Backup, Reason::None}},
      {0, policy(2), {Type::Excluded, Reason::NotSelected}},
      {0, policy(3, {"Work"}), {Type::Backup, Reason::None}},
      {0, policy(3, {"Other", "$System_Volume"}), {Type::Excluded, Reason::NotSelected}},
  };
  for (const Case& c : cases) {
    // The bus here is neither external nor unsupported, so only role and scope can decide the
    // marks.
    DiskLayout layout = layoutOf("PCI-Express", {volume("Work", c.role)}, {});
    EXPECT_TRUE(DiskAnalyzer(c.policy).analyzeDisk(layout));
    EXPECT_EQ(marksOf(layout.apfs_containers[0].apfs_volumes[0]), c.marks)
        << "role " << c.role << ", source type " << c.policy.source_type;
  }
}

// Covers groups that can be backed up, where the scope and the boot flag decide.
TEST(DiskAnalyzerTest, ASystemGroupByScope) {
  struct Case {
    BackupPolicy policy;
    bool boot;
    Marks marks;
  };
  const Marks backup{Type::Backup, Reason::None};
  const Marks notSelected{Type::Excluded, Reason::NotSelected};
  // "$System_Volume" selects the boot group and no other, while a plain name selects a group
  // through a member, boot or not. With source type 3, an empty list selects nothing.
  const std::vector<Case> cases = {
      {policy(1), false, backup},
      {policy(2), true, backup},
      {policy(2), false, notSelected},
      {policy(3, {"$System_Volume"}), true, backup},
      {policy(3, {"$System_Volume"}), false, notSelected},
      {policy(3, {"Macintosh HD"}), false, backup},
      {policy(3, {"Work"}), true, notSelected},
      {policy(3), true, notSelected},
  };
  for (const Case& c : cases) {
    // Each case runs for the system and data pair and for a system volume alone, which must get
    // the same marks: 8 cases give 16 layouts.
    for (const APFSVolumeGroup& shape : {macintoshHd(c.boot), group({volume("Macintosh HD", 1)}, c.boot)}) {
      DiskLayout layout = layoutOf("PCI-Express", {}, {shape});
      EXPECT_TRUE(DiskAnalyzer(c.policy).analyzeDisk(layout));
      const APFSVolumeGroup& marked = layout.apfs_containers[0].apfs_volume_groups[0];
      EXPECT_EQ(marksOf(marked), c.marks) << "source type " << c.policy.source_type << ", boot " << c.boot << ", "
                                          << shape.apfs_volumes.size() << " members";
      // The members themselves are left unmarked.
      EXPECT_EQ(marksOf(marked.apfs_volumes[0]), (Marks{Type::NotAnalysed, Reason::None}));
      // Asked about the shape that was never analysed, the list check must agree with the mark.
      // Despite its name it also answers for source types 1 and 2, where no list is involved.
      EXPECT_EQ(DiskAnalyzer(c.policy).isVolumeGroupInCustomList(shape), c.marks.type == Type::Backup);
    }
  }
}

// The group is a boot group under source type 1, which would otherwise be backed up, so its shape
// alone causes the refusal.
TEST(DiskAnalyzerTest, OtherGroupShapesAreNeverBackedUp) {
  struct Case {
    std::vector<int32_t> roles;
    Marks marks;
    std::string logged;
  };
  // The message lists the roles in ascending order, so members 8 and 1 appear as "{ 1, 8 }". A
  // lone data volume is a known shape with a reason of its own and logs nothing. The empty group
  // has no roles to print, and just " }" is expected after the colon.
  const std::vector<Case> cases = {
      {{64}, {Type::Unsupported, Reason::DataOnlyGroup}, ""},
      {{64, 64}, {Type::Unsupported, Reason::UnknownGroupConfiguration}, "{ 64, 64 }"},
      {{8, 1}, {Type::Unsupported, Reason::UnknownGroupConfiguration}, "{ 1, 8 }"},
      {{1, 1}, {Type::Unsupported, Reason::UnknownGroupConfiguration}, "{ 1, 1 }"},
      {{}, {Type::Unsupported, Reason::UnknownGroupConfiguration}, " }"},
  };
  for (const Case& c : cases) {
    std::vector<APFSVolume> members;
    for (int32_t role : c.roles) members.push_back(volume("member", role));
    DiskLayout layout = layoutOf("PCI-Express", {}, {group(members, true)});
    // Created before the analysis so that it catches the error line written during it.
    korvi::testing::LogCapture log;
    EXPECT_TRUE(DiskAnalyzer(policy(1)).analyzeDisk(layout));
    EXPECT_EQ(marksOf(layout.apfs_containers[0].apfs_volume_groups[0]), c.marks) << c.logged;
    if (c.logged.empty()) {
      EXPECT_FALSE(log.contains("Unknown APFS volume group configuration")) << log.text();
    } else {
      EXPECT_TRUE(log.contains("ERROR") && log.contains("Unknown APFS volume group configuration: " + c.logged))
          << log.text();
    }
  }
}

TEST(DiskAnalyzerTest, TheCacheVolumeIsFoundAndNeverBackedUp) {
  const Marks reserved{Type::Excluded, Reason::ReservedVolume};
  {
    // Under either of its names, on an external drive left out too: the reserved mark wins.
    for (const char* name : {"Korvi_Backup_Reserved", "Korvi_Backup_data_volume"}) {
      DiskLayout layout = layoutOf("USB", {volume(name, 0)}, {});
      // Removes the cache volume that layoutOf added. A true result can then come only from the
      // volume under test.
      layout.apfs_containers.pop_back();
      EXPECT_TRUE(DiskAnalyzer(policy(1)).analyzeDisk(layout)) << name;
      EXPECT_EQ(marksOf(layout.apfs_containers[0].apfs_volumes[0]), reserved) << name;
    }
  }
  {
    // Inside a group it marks the group, not itself.
    DiskLayout layout = layoutOf("PCI-Express", {}, {group({volume("Korvi_Backup_Reserved", 1)}, false)});
    // Dropped again, so the cache volume has to be found inside the group.
    layout.apfs_containers.pop_back();
    EXPECT_TRUE(DiskAnalyzer(policy(1)).analyzeDisk(layout));
    const APFSVolumeGroup& marked = layout.apfs_containers[0].apfs_volume_groups[0];
    EXPECT_EQ(marksOf(marked), reserved);
    EXPECT_EQ(marksOf(marked.apfs_volumes[0]), (Marks{Type::NotAnalysed, Reason::None}));
  }
  {
    // The sibling product's reserved volume is left out but is not ours.
    APFSVolumeGroup withSibling =
        group({volume("FerrowBackupforBusiness_Reserved", 1), volume("Macintosh HD - Data", 64)}, false);
    // The same name appears once as a stand-alone volume and once as a group member, to show how
    // each is marked.
    DiskLayout layout = layoutOf("PCI-Express", {volume("FerrowBackupforBusiness_Reserved", 0)}, {withSibling});
    layout.apfs_containers.pop_back();
    korvi::testing::LogCapture log;
    // A false result does not mean that nothing was marked: the checks below find the marks in
    // place.
    EXPECT_FALSE(DiskAnalyzer(policy(1)).analyzeDisk(layout));
    EXPECT_TRUE(log.contains("ERROR") && log.contains("Cache volume cannot be found from disk layout")) << log.text();
    const APFSContainer& container = layout.apfs_containers[0];
    EXPECT_EQ(marksOf(container.apfs_volumes[0]), reserved);
    // Here the member carries the reserved mark and its group is still backed up. With the
    // daemon's own cache volume it is the other way round: the group is marked and the member is
    // left alone.
    EXPECT_EQ(marksOf(container.apfs_volume_groups[0].apfs_volumes[0]), reserved);
    EXPECT_EQ(marksOf(container.apfs_volume_groups[0]), (Marks{Type::Backup, Reason::None}));
  }
}

TEST(DiskAnalyzerTest, TheCustomListChecksFollowTheScope) {
  const std::vector<std::string> names = {"Work", "Macintosh HD", "$System_Volume", ""};
  // Source type 1 accepts a name without looking at the list, and source type 2 rejects it even
  // when the list contains it. Only source type 3 compares names.
  for (const std::string& name : names) {
    EXPECT_TRUE(DiskAnalyzer(policy(1)).isVolumeInCustomList(name)) << name;
    EXPECT_FALSE(DiskAnalyzer(policy(2, {"Work", "Macintosh HD", "$System_Volume"})).isVolumeInCustomList(name))
        << name;
  }
  const DiskAnalyzer specified(policy(3, {"Work", "$System_Volume"}));
  EXPECT_TRUE(specified.isVolumeInCustomList("Work"));
  // In the list this entry selects the boot group. It is not taken as a volume's name, so the
  // check fails although the text is there.
  EXPECT_FALSE(specified.isVolumeInCustomList("$System_Volume"));
  EXPECT_FALSE(specified.isVolumeInCustomList("Other"));
  // The same split as in the table of stand-alone volumes: 0 and 1 pass, 64 and -1 do not.
  EXPECT_TRUE(specified.isSupportedVolumeRole(0));
  EXPECT_TRUE(specified.isSupportedVolumeRole(1));
  EXPECT_FALSE(specified.isSupportedVolumeRole(64));
  EXPECT_FALSE(specified.isSupportedVolumeRole(-1));
}

// The basic Mac as the disk tool shows it, with the daemon's cache volume added, under the policy of
// the entire device.
TEST(DiskAnalyzerTest, TheBasicMacReadFromItsDiskTool) {
  tolvkit::testing::MacosStandin mac;
  // A copy, so the changes below reach the simulated disk tool only through setWorld, which has to
  // come before initialize reads the disks.
  Json::Value world = mac.world();
  Json::Value cache;
  cache["identifier"] = "disk3s7";
  cache["uuid"] = "7A8B9C0D-1E2F-4A3B-8C5D-6E7F8A9B0CCC";
  cache["name"] = "Korvi_Backup_Reserved";
  cache["roles"] = Json::Value(Json::arrayValue);
  cache["mount_point"] = "/Volumes/Korvi_Backup_Reserved";
  world["containers"][0]["volumes"].append(cache);
  mac.setWorld(world);
  // The version decides how the boot identifier is read: from macOS 11 on, the last slice of the
  // snapshot name is cut off. It has to be in place before initialize runs.
  korvi::testing::FixedDeviceInfo device("14.2.1-x64-arm");
  DiskLayout layout;
  VolumeInfoManager manager;
  ASSERT_EQ(manager.initialize(layout), 0);

  EXPECT_TRUE(DiskAnalyzer(policy(1)).analyzeDisk(layout));
  const APFSContainer& container = layout.apfs_containers[0];
  EXPECT_EQ(marksOf(container.apfs_volume_groups[0]), (Marks{Type::Backup, Reason::None}));
  // Members of the group are not repeated among the stand-alone volumes. Those are ordered by
  // partition number, so the cache volume on partition 7 comes last. The size is asserted first
  // because the lines below index up to 2.
  ASSERT_EQ(container.apfs_volumes.size(), 3U);
  EXPECT_EQ(container.apfs_volumes[0].alias_name, "Preboot");
  EXPECT_EQ(marksOf(container.apfs_volumes[0]), (Marks{Type::Unsupported, Reason::UnsupportedRole}));
  EXPECT_EQ(marksOf(container.apfs_volumes[1]), (Marks{Type::Unsupported, Reason::UnsupportedRole}));
  EXPECT_EQ(marksOf(container.apfs_volumes[2]), (Marks{Type::Excluded, Reason::ReservedVolume}));
}

}  // namespace
