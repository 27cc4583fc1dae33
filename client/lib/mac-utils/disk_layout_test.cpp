#include <korvi-daemon/mac-utils/disk_layout.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/utility/json_utils.h>

#include <korvi-daemon/testing/json_text.h>

namespace {

APFSVolume makeVolume(const std::string& uuid, int32_t role, const std::string& identifier, uint64_t used) {
  APFSVolume volume;
  volume.uuid = uuid;
  volume.role = role;
  volume.identifier = identifier;
  volume.alias_name = "name of " + identifier;
  volume.used_size = used;
  return volume;
}

PhysicalStore makeStore(const std::string& identifier) {
  PhysicalStore store;
  store.identifier = identifier;
  return store;
}

DiskInterval makeInterval(const std::string& identifier, const std::string& content) {
  DiskInterval interval;
  interval.identifier = identifier;
  interval.content = content;
  return interval;
}

// A container with one of each list element, every member set away from its default.
APFSContainer filledContainer() {
  APFSContainer container;
  container.block_size = 4096;
  container.disk_number = 3;
  container.bus_protocol = "PCI-Express";
  container.identifier = "disk3";
  container.uuid = "C-UUID";
  APFSVolume volume;
  volume.type = APFSVolumeTYPE::Excluded;
  volume.exclude_reason = ExcludeReason::NotSelected;
  volume.disk_number = 3;
  volume.partition_number = 5;
  volume.role = 65;
  volume.target_partition_number = 2;
  volume.alias_name = "Macintosh HD";
  volume.identifier = "disk3s5";
  volume.image_name = "img-1";
  volume.file_system = "APFS";
  volume.mount_path = "/";
  volume.snapshot_id = "snap";
  volume.snapshot_uuid = "S-UUID";
  volume.uuid = "V-UUID";
  volume.used_size = 18446744073709551615ULL;
  volume.quota = 7;
  volume.reserve = 8;
  container.apfs_volumes.push_back(volume);
  APFSVolumeGroup group;
  group.type = APFSVolumeTYPE::Backup;
  group.exclude_reason = ExcludeReason::None;
  group.is_boot_volume_group = true;
  group.image_name = "img-g";
  group.snapshot_id = "gsnap";
  group.uuid = "G-UUID";
  group.apfs_volumes.push_back(volume);
  container.apfs_volume_groups.push_back(group);
  PhysicalStore store;
  store.identifier = "disk0s2";
  store.uuid = "P-UUID";
  store.size = 500107862016ULL;
  store.internal = true;
  store.media_name = "APPLE SSD";
  container.physical_stores.push_back(store);
  container.total_size = 500107862016ULL;
  container.used_size = 12345;
  return container;
}

DiskImage filledDiskImage() {
  DiskImage image;
  image.is_mbr = true;
  image.block_size = 512;
  image.disk_number = 0;
  image.bus_protocol = "USB";
  image.content = "FDisk_partition_scheme";
  DiskInterval interval;
  interval.is_primary_partition = true;
  interval.block_size = 512;
  interval.alias_name = "EFI";
  interval.content = "EFI";
  interval.file_system = "MS-DOS FAT32";
  interval.identifier = "disk0s1";
  interval.mount_path = "/Volumes/EFI";
  interval.volume_uuid = "E-UUID";
  interval.disk_end = 209735680;
  interval.disk_start = 20480;
  interval.size = 209715200;
  image.disk_intervals.push_back(interval);
  image.size = 1000204886016ULL;
  return image;
}

TEST(DiskLayoutJsonTest, RecordsWriteEveryMember) {
  // jsoncpp writes members in key order.
  const struct {
    const char* name;
    std::function<Json::Value()> write;
    const char* expected;
  } cases[] = {
      {"new volume", [] { return APFSVolume().toJson(); },
       R"({"alias_name":"","disk_number":-1,"exclude_reason":0,"file_system":"","identifier":"","image_name":"",)"
       R"("mount_path":"","partition_number":-1,"quota":0,"reserve":0,"role":0,"snapshot_id":"","snapshot_uuid":"",)"
       R"("target_partition_number":-1,"type":0,"used_size":0,"uuid":""})"},
      {"new group", [] { return APFSVolumeGroup().toJson(); },
       R"({"apfs_volumes":[],"exclude_reason":0,"image_name":"","is_boot_volume_group":false,"snapshot_id":"",)"
       R"("type":0,"uuid":""})"},
      {"new store", [] { return PhysicalStore().toJson(); },
       R"({"identifier":"","internal":false,"media_name":"","size":0,"uuid":""})"},
      {"new container", [] { return APFSContainer().toJson(); },
       R"({"apfs_volume_groups":[],"apfs_volumes":[],"block_size":-1,"bus_protocol":"","disk_number":-1,)"
       R"("identifier":"","physical_stores":[],"total_size":0,"used_size":0,"uuid":""})"},
      {"new interval", [] { return DiskInterval().toJson(); },
       R"({"alias_name":"","block_size":-1,"content":"","disk_end":0,"disk_start":0,"file_system":"",)"
       R"("identifier":"","is_primary_partition":false,"mount_path":"","size":0,"volume_uuid":""})"},
      {"new disk image", [] { return DiskImage().toJson(); },
       R"({"block_size":-1,"bus_protocol":"","content":"","disk_intervals":[],"disk_number":-1,"is_mbr":false,)"
       R"("size":0})"},
      {"filled container", [] { return filledContainer().toJson(); },
       R"({"apfs_volume_groups":[{"apfs_volumes":[{"alias_name":"Macintosh HD","disk_number":3,"exclude_reason":7,)"
       R"("file_system":"APFS","identifier":"disk3s5","image_name":"img-1","mount_path":"/","partition_number":5,)"
       R"("quota":7,"reserve":8,"role":65,"snapshot_id":"snap","snapshot_uuid":"S-UUID",)"
       R"("target_partition_number":2,"type":2,"used_size":18446744073709551615,"uuid":"V-UUID"}],)"
       R"("exclude_reason":0,"image_name":"img-g","is_boot_volume_group":true,"snapshot_id":"gsnap","type":1,)"
       R"("uuid":"G-UUID"}],"apfs_volumes":[{"alias_name":"Macintosh HD","disk_number":3,"exclude_reason":7,)"
       R"("file_system":"APFS","identifier":"disk3s5","image_name":"img-1","mount_path":"/","partition_number":5,)"
       R"("quota":7,"reserve":8,"role":65,"snapshot_id":"snap","snapshot_uuid":"S-UUID",)"
       R"("target_partition_number":2,"type":2,"used_size":18446744073709551615,"uuid":"V-UUID"}],)"
       R"("block_size":4096,"bus_protocol":"PCI-Express","disk_number":3,"identifier":"disk3",)"
       R"("physical_stores":[{"identifier":"disk0s2","internal":true,"media_name":"APPLE SSD",)"
       R"("size":500107862016,"uuid":"P-UUID"}],"total_size":500107862016,"used_size":12345,"uuid":"C-UUID"})"},
      {"filled disk image", [] { return filledDiskImage().toJson(); },
       R"({"block_size":512,"bus_protocol":"USB","content":"FDisk_partition_scheme","disk_intervals":)"
       R"([{"alias_name":"EFI","block_size":512,"content":"EFI","disk_end":209735680,"disk_start":20480,)"
       R"("file_system":"MS-DOS FAT32","identifier":"disk0s1","is_primary_partition":true,)"
       R"("mount_path":"/Volumes/EFI","size":209715200,"volume_uuid":"E-UUID"}],"disk_number":0,"is_mbr":true,)"
       R"("size":1000204886016})"},
      {"empty layout", [] { return DiskLayout().toJson(); }, "null"},
      {"layout of containers only",
       [] {
         DiskLayout layout;
         layout.apfs_containers.emplace_back();
         return layout.toJson();
       },
       R"({"apfs_containers":[{"apfs_volume_groups":[],"apfs_volumes":[],"block_size":-1,"bus_protocol":"",)"
       R"("disk_number":-1,"identifier":"","physical_stores":[],"total_size":0,"used_size":0,"uuid":""}]})"},
      {"layout of disk images only",
       [] {
         DiskLayout layout;
         layout.disk_images.emplace_back();
         return layout.toJson();
       },
       R"({"disk_images":[{"block_size":-1,"bus_protocol":"","content":"","disk_intervals":[],"disk_number":-1,)"
       R"("is_mbr":false,"size":0}]})"},
      {"empty recovery layout", [] { return RecoveryUILayout().toJson(); },
       R"({"apfs_only":false,"arch":0,"defined_internal":false,"macos_version":""})"},
      {"recovery layout",
       [] {
         RecoveryUILayout recovery;
         recovery.layout.disk_images.emplace_back();
         recovery.arch = 2;
         recovery.macos_version = "14.2";
         recovery.defined_internal = true;
         recovery.apfs_only = true;
         return recovery.toJson();
       },
       R"({"apfs_only":true,"arch":2,"defined_internal":true,"disk_images":[{"block_size":-1,"bus_protocol":"",)"
       R"("content":"","disk_intervals":[],"disk_number":-1,"is_mbr":false,"size":0}],"macos_version":"14.2"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonUtils::ToString(c.write()), c.expected) << c.name;
  }
}

TEST(DiskLayoutJsonTest, FilledRecordsReadBackAsWritten) {
  DiskLayout layout;
  layout.apfs_containers.push_back(filledContainer());
  layout.disk_images.push_back(filledDiskImage());
  const std::string text = JsonUtils::ToString(layout.toJson());

  DiskLayout back;
  back.fromJson(JsonUtils::FromString(text));
  EXPECT_EQ(JsonUtils::ToString(back.toJson()), text);

  RecoveryUILayout recovery;
  recovery.fromDiskLayout(layout);
  recovery.arch = 1;
  recovery.macos_version = "13.0";
  RecoveryUILayout recoveryBack;
  recoveryBack.fromJson(recovery.toJson());
  EXPECT_EQ(JsonUtils::ToString(recoveryBack.toJson()), JsonUtils::ToString(recovery.toJson()));
  EXPECT_EQ(recoveryBack.layout.apfs_containers.size(), 1u);
  EXPECT_EQ(recoveryBack.macos_version, "13.0");
}

TEST(DiskLayoutJsonTest, EmptyOrListlessJsonReadsAsEmptyLayout) {
  for (const char* text : {"null", "{}", R"({"other": 1})", R"({"apfs_containers": null, "disk_images": null})"}) {
    DiskLayout layout;
    layout.apfs_containers.emplace_back();
    layout.disk_images.emplace_back();
    layout.fromJson(korvi::testing::jsonOf(text));
    EXPECT_TRUE(layout.apfs_containers.empty()) << text;
    EXPECT_TRUE(layout.disk_images.empty()) << text;
    EXPECT_TRUE(layout.toJson().isNull()) << text;
  }

  DiskLayout containersOnly;
  containersOnly.apfs_containers.push_back(filledContainer());
  DiskLayout back;
  back.fromJson(containersOnly.toJson());
  EXPECT_EQ(back.apfs_containers.size(), 1u);
  EXPECT_TRUE(back.disk_images.empty());
}

TEST(DiskLayoutJsonTest, MissingNumbersReadZeroWhileNewRecordsHoldMinusOne) {
  const Json::Value empty(Json::objectValue);
  const struct {
    const char* name;
    std::function<std::vector<int32_t>(bool)> numbers;  // of a new record, or of one read from {}
  } cases[] = {
      {"volume",
       [&](bool read) {
         APFSVolume v;
         if (read) v.fromJson(empty);
         return std::vector<int32_t>{v.disk_number, v.partition_number, v.target_partition_number};
       }},
      {"container",
       [&](bool read) {
         APFSContainer c;
         if (read) c.fromJson(empty);
         return std::vector<int32_t>{c.block_size, c.disk_number};
       }},
      {"disk image",
       [&](bool read) {
         DiskImage d;
         if (read) d.fromJson(empty);
         return std::vector<int32_t>{d.block_size, d.disk_number};
       }},
      {"interval",
       [&](bool read) {
         DiskInterval i;
         if (read) i.fromJson(empty);
         return std::vector<int32_t>{i.block_size};
       }},
  };
  for (const auto& c : cases) {
    const std::vector<int32_t> fresh = c.numbers(false);
    EXPECT_EQ(fresh, std::vector<int32_t>(fresh.size(), -1)) << c.name;
    EXPECT_EQ(c.numbers(true), std::vector<int32_t>(fresh.size(), 0)) << c.name;
  }
  // A disk not yet filled claims no master boot record and no size.
  const DiskImage disk;
  EXPECT_FALSE(disk.is_mbr);
  EXPECT_EQ(disk.size, 0u);
}

TEST(DiskLayoutJsonTest, ValuesOfTheWrongKindRaise) {
  const struct {
    const char* text;
    std::function<void(const Json::Value&)> read;
  } cases[] = {
      {R"({"disk_number": "3"})", [](const Json::Value& v) { APFSVolume().fromJson(v); }},
      {R"({"used_size": -1})", [](const Json::Value& v) { APFSVolume().fromJson(v); }},
      {R"({"size": "big"})", [](const Json::Value& v) { DiskImage().fromJson(v); }},
      {R"({"apfs_containers": [{"block_size": [1]}]})", [](const Json::Value& v) { DiskLayout().fromJson(v); }},
      {R"([1, 2])", [](const Json::Value& v) { APFSContainer().fromJson(v); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.read(korvi::testing::jsonOf(c.text)), Json::LogicError) << c.text;
  }
}

TEST(DiskLayoutJsonTest, PhysicalStoreKeepsAbsentInternalAndMediaName) {
  PhysicalStore store;
  store.internal = true;
  store.media_name = "APPLE SSD";
  store.fromJson(korvi::testing::jsonOf(R"({"identifier": "disk0s2", "size": 10})"));
  EXPECT_EQ(store.identifier, "disk0s2");
  EXPECT_EQ(store.size, 10u);
  EXPECT_TRUE(store.internal);
  EXPECT_EQ(store.media_name, "APPLE SSD");

  store.fromJson(korvi::testing::jsonOf(R"({"internal": false, "media_name": "USB stick"})"));
  EXPECT_FALSE(store.internal);
  EXPECT_EQ(store.media_name, "USB stick");
  EXPECT_EQ(store.identifier, "");  // the other members are read whatever they held
}

TEST(DiskLayoutJsonTest, RecordsAppendToTheirListsButTheLayoutStartsAfresh) {
  const Json::Value containerJson = filledContainer().toJson();
  APFSContainer container;
  container.fromJson(containerJson);
  container.fromJson(containerJson);
  EXPECT_EQ(container.apfs_volumes.size(), 2u);
  EXPECT_EQ(container.apfs_volume_groups.size(), 2u);
  EXPECT_EQ(container.physical_stores.size(), 2u);
  EXPECT_EQ(container.apfs_volume_groups[1].apfs_volumes.size(), 1u);

  DiskImage disk;
  disk.fromJson(filledDiskImage().toJson());
  disk.fromJson(filledDiskImage().toJson());
  EXPECT_EQ(disk.disk_intervals.size(), 2u);

  DiskLayout source;
  source.apfs_containers.push_back(filledContainer());
  source.disk_images.push_back(filledDiskImage());
  DiskLayout layout;
  layout.fromJson(source.toJson());
  layout.fromJson(source.toJson());
  EXPECT_EQ(layout.apfs_containers.size(), 1u);
  EXPECT_EQ(layout.disk_images.size(), 1u);
}

TEST(DiskLayoutModelTest, VolumesAndGroupsCompareByUuidAlone) {
  APFSVolume a = makeVolume("U1", 1, "disk3s1", 10);
  APFSVolume b = makeVolume("U1", 64, "disk4s2", 20);
  APFSVolume back;
  back.fromJson(a.toJson());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == back);
  EXPECT_FALSE(a == makeVolume("U2", 1, "disk3s1", 10));
  EXPECT_TRUE(APFSVolume() == makeVolume("", 4, "disk9s9", 1));  // two empty UUIDs

  APFSVolumeGroup g1;
  g1.uuid = "G";
  APFSVolumeGroup g2;
  g2.uuid = "G";
  g2.apfs_volumes.push_back(a);
  EXPECT_TRUE(g1 == g2);
  g2.uuid = "H";
  EXPECT_FALSE(g1 == g2);
}

TEST(DiskLayoutModelTest, SystemVolumeIsTheFirstWithTheSystemBit) {
  const struct {
    const char* name;
    std::vector<APFSVolume> volumes;
    const char* identifier;  // "" when the group has no system volume
  } cases[] = {
      {"no volumes", {}, ""},
      {"data and preboot only", {makeVolume("a", 64, "disk3s2", 1), makeVolume("b", 16, "disk3s3", 1)}, ""},
      {"system after data", {makeVolume("a", 64, "disk3s2", 1), makeVolume("b", 1, "disk3s1", 1)}, "disk3s1"},
      {"system bit among others", {makeVolume("a", 4, "disk3s3", 1), makeVolume("b", 65, "disk3s5", 1)}, "disk3s5"},
      {"first of two", {makeVolume("a", 1, "disk3s1", 1), makeVolume("b", 1, "disk3s7", 1)}, "disk3s1"},
  };
  for (const auto& c : cases) {
    APFSVolumeGroup group;
    group.apfs_volumes = c.volumes;
    const std::string expected = c.identifier;
    EXPECT_EQ(group.getSystemIdentifier(), expected) << c.name;
    EXPECT_EQ(group.getSystemAliasName(), expected.empty() ? "" : "name of " + expected) << c.name;
    APFSVolume out = makeVolume("untouched", 0, "none", 0);
    EXPECT_EQ(group.getSystemAPFSVolume(out), !expected.empty()) << c.name;
    EXPECT_EQ(out.identifier, expected.empty() ? "none" : expected) << c.name;
  }
}

TEST(DiskLayoutModelTest, UsedSizeOfAGroupSumsItsVolumes) {
  APFSVolumeGroup group;
  EXPECT_EQ(group.getUsedSize(), 0u);
  group.apfs_volumes = {makeVolume("a", 1, "s1", 100), makeVolume("b", 64, "s2", 23)};
  EXPECT_EQ(group.getUsedSize(), 123u);
  group.apfs_volumes.push_back(makeVolume("c", 0, "s3", 18446744073709551615ULL));
  EXPECT_EQ(group.getUsedSize(), 122u);  // modulo 2^64
}

TEST(DiskLayoutModelTest, RecoveryAndInstallerContainersAreNotNormal) {
  DiskLayout layout;
  DiskImage internal;
  internal.disk_intervals = {makeInterval("disk0s1", "Apple_APFS_ISC"), makeInterval("disk0s2", "Apple_APFS"),
                             makeInterval("disk0s3", "Apple_APFS_Recovery")};
  DiskImage external;
  external.disk_intervals = {makeInterval("disk0s2", "Apple_APFS_Recovery"), makeInterval("disk4s2", "Apple_HFS")};
  layout.disk_images = {internal, external};

  const struct {
    const char* name;
    std::vector<std::string> stores;
    bool normal;
  } cases[] = {
      {"no stores", {}, true},
      {"ordinary partition", {"disk0s2"}, true},  // the first interval with the identifier decides
      {"store matching no interval", {"disk9s1"}, true},
      {"installer partition", {"disk0s1"}, false},
      {"recovery partition", {"disk0s3"}, false},
      {"one special store among ordinary ones", {"disk4s2", "disk0s2", "disk0s3"}, false},
  };
  for (const auto& c : cases) {
    APFSContainer container;
    for (const std::string& id : c.stores) container.physical_stores.push_back(makeStore(id));
    EXPECT_EQ(layout.isContainerNormalAPFS(container), c.normal) << c.name;
  }
  EXPECT_TRUE(DiskLayout().isContainerNormalAPFS(APFSContainer()));
}

TEST(DiskLayoutModelTest, RecoveryLayoutClearsAndReadsOnlyPresentFacts) {
  RecoveryUILayout recovery;
  recovery.arch = 3;
  recovery.macos_version = "12.1";
  recovery.defined_internal = true;
  recovery.apfs_only = true;
  recovery.layout.disk_images.emplace_back();

  DiskLayout source;
  source.apfs_containers.push_back(filledContainer());
  recovery.fromDiskLayout(source);
  EXPECT_EQ(recovery.arch, 0);
  EXPECT_EQ(recovery.macos_version, "");
  EXPECT_FALSE(recovery.defined_internal);
  EXPECT_FALSE(recovery.apfs_only);
  EXPECT_EQ(recovery.layout.apfs_containers.size(), 1u);
  EXPECT_TRUE(recovery.layout.disk_images.empty());

  recovery.arch = 5;
  recovery.fromJson(korvi::testing::jsonOf(R"({"macos_version": "15.0", "apfs_only": true})"));
  EXPECT_EQ(recovery.arch, 0);
  EXPECT_EQ(recovery.macos_version, "15.0");
  EXPECT_TRUE(recovery.apfs_only);
  EXPECT_FALSE(recovery.defined_internal);
  EXPECT_TRUE(recovery.layout.apfs_containers.empty());

  recovery.clear();
  EXPECT_EQ(JsonUtils::ToString(recovery.toJson()),
            R"({"apfs_only":false,"arch":0,"defined_internal":false,"macos_version":""})");
}

}  // namespace
