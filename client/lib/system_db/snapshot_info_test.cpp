#include <korvi-daemon/system_db/snapshot_info.h>

#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/utility/json_utils.h>

namespace {

BaseImage snapshotBaseImage(uint64_t objectId, int64_t versionId, const std::string& path, int64_t snapshotId) {
  BaseImage image;
  image.object_id = objectId;
  image.base_version_id = versionId;
  image.image_path = path;
  image.base_snapshot_id = snapshotId;
  return image;
}

APFSVolume snapshotVolume(const std::string& uuid, const std::string& identifier) {
  APFSVolume volume;
  volume.uuid = uuid;
  volume.identifier = identifier;
  return volume;
}

// Two containers; "C1" holds a stand-alone volume "V1" and a group "G1" of "V2" and "V3"; "C2"
// holds a group "G2" whose member "V9" is also the uuid of a stand-alone volume in "C1"'s twin.
SnapshotInfo snapshotLayoutRecord() {
  SnapshotInfo info;
  APFSContainer first;
  first.uuid = "C1";
  first.identifier = "disk3";
  first.apfs_volumes.push_back(snapshotVolume("V1", "disk3s1"));
  APFSVolumeGroup group;
  group.uuid = "G1";
  group.apfs_volumes = {snapshotVolume("V2", "disk3s2"), snapshotVolume("V3", "disk3s3")};
  first.apfs_volume_groups.push_back(group);
  APFSContainer second;
  second.uuid = "C2";
  second.identifier = "disk5";
  APFSVolumeGroup other;
  other.uuid = "G2";
  other.apfs_volumes = {snapshotVolume("V9", "disk5s1")};
  second.apfs_volume_groups.push_back(other);
  info.device_spec.disk_layout.apfs_containers = {first, second};
  return info;
}

TEST(SnapshotInfoContentTest, NewRecordWritesNullBaseImagesAndTheBuildNumber) {
  const SnapshotInfo info;
  EXPECT_EQ(info.id, 0);
  EXPECT_EQ(info.error, SnapshotInfo::SnapshotError::None);
  EXPECT_FALSE(info.enable_app_aware);
  EXPECT_EQ(info.toContentString(), R"({"agent_version":"0685","base_images":null,"device_spec":)" +
                                        JsonUtils::ToString(DeviceSpec().toJson()) + "}");
  EXPECT_EQ(info.toDeviceSpecJson(), JsonUtils::FromString(info.toContentString()));
}

TEST(SnapshotInfoContentTest, ContentRoundTripsAndLeavesIdentityAlone) {
  SnapshotInfo written = snapshotLayoutRecord();
  written.device_spec.hw_model = "Mac14,2";
  written.device_spec.snapshot_start_time = 1702540800;
  written.device_spec.images.emplace_back(100, 40, true, 4096, 90, "acct/7/9/C1_G1.img");
  written.base_images["C1_G1.img"] = snapshotBaseImage(5, -1, "", -1);
  written.base_images["C1_V1.img"] = snapshotBaseImage(18446744073709551615ULL, 4294967296LL, "a'b/\"c\"", 0);
  written.enable_app_aware = true;
  written.version_id = 9;
  written.status = "complete";

  SnapshotInfo read;
  read.id = 4;
  read.status = "error";
  read.enable_app_aware = true;
  read.fromContentString(written.toContentString());
  EXPECT_EQ(read.toContentString(), written.toContentString());
  EXPECT_EQ(read.base_images.at("C1_V1.img").object_id, 18446744073709551615ULL);
  EXPECT_EQ(read.base_images.at("C1_V1.img").image_path, "a'b/\"c\"");
  // The flag is never written, so it reads back false.
  EXPECT_FALSE(read.enable_app_aware);
  EXPECT_EQ(read.id, 4);
  EXPECT_EQ(read.status, "error");
  EXPECT_EQ(read.version_id, 0);
}

TEST(SnapshotInfoContentTest, ReadingKeepsBaseImagesOfOtherNames) {
  SnapshotInfo info;
  info.base_images["kept"] = snapshotBaseImage(1, 2, "k", 3);
  info.base_images["replaced"] = snapshotBaseImage(1, 2, "old", 3);
  info.fromContentString(R"({"base_images":{"replaced":{"object_id":7,"base_version_id":8,)"
                         R"("image_path":"new","base_snapshot_id":9},"added":{}},"enable_app_aware":true})");
  ASSERT_EQ(info.base_images.size(), 3u);
  EXPECT_EQ(info.base_images.at("kept").image_path, "k");
  EXPECT_EQ(info.base_images.at("replaced").toJson(), snapshotBaseImage(7, 8, "new", 9).toJson());
  EXPECT_EQ(info.base_images.at("added").toJson(), snapshotBaseImage(0, 0, "", 0).toJson());
  EXPECT_TRUE(info.enable_app_aware);

  info.fromContentString(SnapshotInfo().toContentString());  // "base_images": null
  EXPECT_EQ(info.base_images.size(), 3u);
  EXPECT_FALSE(info.enable_app_aware);
}

// A damaged row must not throw out of the database reads; what is read before the bad member stays.
TEST(SnapshotInfoContentTest, TextsOfOtherShapesNeverThrow) {
  const struct {
    const char* text;
    const char* hwModel;  // after reading over a record whose model is "old"
    size_t baseImages;    // over one existing entry
  } cases[] = {
      {"", "old", 1},
      {"not json", "old", 1},
      {"[1,2]", "old", 1},
      {R"("text")", "old", 1},
      {R"({"device_spec":"x"})", "", 1},  // the device record is reset before its members are read
      {R"({"device_spec":{"hw_model":"new"},"base_images":[1]})", "new", 1},
      {R"({"device_spec":{"hw_model":"new"},"base_images":"x"})", "new", 1},
      {R"({"device_spec":{"hw_model":"new"},"enable_app_aware":"yes","base_images":{"a":{}}})", "new", 1},
      {R"({"base_images":{"a":{},"b":{"object_id":"many"}}})", "old", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SnapshotInfo info;
    info.device_spec.hw_model = "old";
    info.base_images["existing"] = BaseImage();
    EXPECT_NO_THROW(info.fromContentString(c.text));
    EXPECT_EQ(info.device_spec.hw_model, c.hwModel);
    EXPECT_EQ(info.base_images.size(), c.baseImages);
  }
}

TEST(SnapshotInfoContentTest, ClearResetsIdentityOnly) {
  SnapshotInfo info = snapshotLayoutRecord();
  info.base_images["x"] = BaseImage();
  info.enable_app_aware = true;
  info.id = 3;
  info.version_id = 4;
  info.create_time = 5;
  info.main_account_id = "acct";
  info.error = SnapshotInfo::SnapshotError::DeviceSpecInconsistent;
  info.status = "error";
  info.clear();
  EXPECT_EQ(info.id, 0);
  EXPECT_EQ(info.version_id, 0);
  EXPECT_EQ(info.create_time, 0);
  EXPECT_EQ(info.main_account_id, "");
  EXPECT_EQ(info.error, SnapshotInfo::SnapshotError::None);
  EXPECT_EQ(info.status, "");
  EXPECT_EQ(info.base_images.size(), 1u);
  EXPECT_EQ(info.device_spec.disk_layout.apfs_containers.size(), 2u);
  EXPECT_TRUE(info.enable_app_aware);
}

TEST(SnapshotInfoLookupTest, VolumesAndGroupsAreFoundOnlyInTheirContainer) {
  const SnapshotInfo info = snapshotLayoutRecord();
  const struct {
    const char* container;
    const char* volume;
    const char* identifier;  // "" when not found
  } volumes[] = {
      {"C1", "V1", "disk3s1"}, {"C1", "V3", "disk3s3"}, {"C2", "V9", "disk5s1"},
      {"C2", "V2", ""},        {"C9", "V1", ""},        {"C1", "G1", ""},
  };
  for (const auto& c : volumes) {
    SCOPED_TRACE(std::string(c.container) + "/" + c.volume);
    APFSVolume out = snapshotVolume("stale", "stale");
    out.partition_number = 7;
    EXPECT_EQ(info.getAPFSVolumeByUuid(c.container, c.volume, out), *c.identifier != '\0');
    EXPECT_EQ(out.identifier, c.identifier);
    // Found or not, nothing of the stale output survives.
    EXPECT_EQ(out.partition_number, -1);
  }

  APFSVolumeGroup group;
  group.uuid = "stale";
  EXPECT_TRUE(info.getAPFSVolumeGroupByUuid("C2", "G2", group));
  EXPECT_EQ(group.apfs_volumes.size(), 1u);
  EXPECT_FALSE(info.getAPFSVolumeGroupByUuid("C2", "G1", group));
  EXPECT_EQ(group.uuid, "");
  EXPECT_TRUE(group.apfs_volumes.empty());

  APFSContainer container;
  EXPECT_TRUE(info.getAPFSContainerByUuid("C2", container));
  EXPECT_EQ(container.identifier, "disk5");
  EXPECT_FALSE(info.getAPFSContainerByUuid("G1", container));
  EXPECT_EQ(container.identifier, "disk5");  // a failed container lookup leaves the output alone
}

TEST(SnapshotInfoPrefixTest, PrefixNeedsAConnectionAndWritesDeviceUnsignedVersionSigned) {
  ConnectionManager* manager = ConnectionManager::getInstance();
  ConnectionInfo saved;
  Korvi::Http::ProxyInfo savedProxy;
  const bool hadConnection = manager->getConnectionInfo(saved, savedProxy) == 0;

  SnapshotInfo info;
  info.version_id = -1;
  manager->clearConnectionInfo();
  EXPECT_EQ(info.getImagePrefix(), "");

  ConnectionInfo connection;
  connection.main_account_id = "O'Hara";
  connection.device_id = 18446744073709551615ULL;
  manager->setConnectionInfo(connection, Korvi::Http::ProxyInfo());
  EXPECT_EQ(info.getImagePrefix(), "O'Hara/18446744073709551615/-1");
  info.version_id = 4294967296LL;
  EXPECT_EQ(info.getImagePrefix(), "O'Hara/18446744073709551615/4294967296");

  if (hadConnection) {
    manager->setConnectionInfo(saved, savedProxy);
  } else {
    manager->clearConnectionInfo();
  }
}

}  // namespace
