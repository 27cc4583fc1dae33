// The images of a new version: base images from the service's base objects, and the device record's
// image list with object names and virtual-disk sizes, groups first.
#include <korvi-daemon/snapshot/device_spec_collector.h>

#include <gtest/gtest.h>

#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/snapshot/base_image_mapper.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>

namespace device_spec_collector_test {

constexpr uint64_t kGiB = 1024ULL * 1024 * 1024;
const std::string kContainer = "9F3B2D1C-7A6E-4F5B-8C9D-0E1F2A3B4C44";
const std::string kGroup = "E1F2A3B4-C5D6-4E7F-8A9B-0C1D2E3F4A66";

APFSVolume volume(const std::string& uuid, APFSVolumeTYPE type, uint64_t used, int32_t role = 0) {
  APFSVolume v;
  v.uuid = uuid;
  v.alias_name = uuid + "-name";
  v.type = type;
  v.used_size = used;
  v.role = role;
  return v;
}

// One 128 GiB container: the boot group, then stand-alone volumes A (no base object), B (a base
// object without "object_uuid"), an excluded and an unsupported one.
SnapshotInfo record() {
  SnapshotInfo info;
  info.version_id = 31;
  APFSContainer container;
  container.uuid = kContainer;
  container.total_size = 128 * kGiB;
  container.apfs_volumes = {volume("A", APFSVolumeTYPE::Backup, 5), volume("B", APFSVolumeTYPE::Backup, 7),
                            volume("X", APFSVolumeTYPE::Excluded, 9), volume("U", APFSVolumeTYPE::Unsupported, 11)};
  APFSVolumeGroup group;
  group.uuid = kGroup;
  group.type = APFSVolumeTYPE::Backup;
  group.apfs_volumes = {volume("S", APFSVolumeTYPE::Backup, 100, 1), volume("D", APFSVolumeTYPE::Backup, 200, 64)};
  container.apfs_volume_groups = {group};
  info.device_spec.disk_layout.apfs_containers = {container};
  return info;
}

Json::Value baseObjects() {
  Json::Value objects(Json::objectValue);
  Json::Value& group = objects[kContainer + "_" + kGroup];
  group["object_id"] = Json::UInt64(11);
  group["target_version_id"] = Json::UInt64(30);
  group["object_uuid"] = "main-7/42/30/" + kContainer + "_" + kGroup + ".img";
  objects[kContainer + "_B"]["target_version_id"] = Json::UInt64(29);
  objects["other_key"]["object_id"] = Json::UInt64(99);
  return objects;
}

class DeviceSpecCollectorTest : public korvi::testing::DaemonStateTest {
 protected:
  void SetUp() override {
    DaemonStateTest::SetUp();
    ConnectionInfo connection;
    connection.main_account_id = "main-7";
    connection.device_id = 42;
    ConnectionManager::getInstance()->setConnectionInfo(connection, {});
    IOController::getInstance().setLoadedKext("com.tolvern.korvibackup.kext");
  }
  void TearDown() override {
    IOController::getInstance().setLoadedKext("");
    DaemonStateTest::TearDown();
  }

  korvi::testing::FixedDeviceInfo device_{"14.2.1-x64-arm"};
};

TEST_F(DeviceSpecCollectorTest, EveryImageGetsABaseImageNameAndSizeGroupsFirst) {
  SnapshotInfo info = record();
  info.base_images["kept.img"].object_id = 5;
  ASSERT_TRUE(createBaseImageMapper(baseObjects())->map(info));
  ASSERT_EQ(DeviceSpecCollector().collect(info, info.device_spec), 0);

  const std::string groupName = kContainer + "_" + kGroup + ".img";
  const std::string aName = kContainer + "_A.img";
  const std::string bName = kContainer + "_B.img";

  // Base images: the group's from its base object, A without a base, B without a path.
  ASSERT_EQ(info.base_images.size(), 4U);
  EXPECT_EQ(info.base_images.count("kept.img"), 1U);
  const BaseImage& group = info.base_images.at(groupName);
  EXPECT_EQ(group.object_id, 11U);
  EXPECT_EQ(group.base_version_id, 30);
  EXPECT_EQ(group.image_path, "main-7/42/30/" + groupName);
  EXPECT_EQ(group.base_snapshot_id, -1);
  const BaseImage& a = info.base_images.at(aName);
  EXPECT_EQ(a.object_id, 0U);
  EXPECT_EQ(a.base_version_id, -1);
  EXPECT_EQ(a.image_path, "");
  const BaseImage& b = info.base_images.at(bName);
  EXPECT_EQ(b.object_id, 0U);
  EXPECT_EQ(b.base_version_id, 29);
  EXPECT_EQ(b.image_path, "");

  // Images: the group first, each as large as the container's virtual disk.
  const DeviceSpec& device = info.device_spec;
  EXPECT_EQ(device.os_name, "14.2.1-x64-arm");
  EXPECT_EQ(device.loaded_kext, "com.tolvern.korvibackup.kext");
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"main-7/42/31/" + groupName, 300}, {"main-7/42/31/" + aName, 5}, {"main-7/42/31/" + bName, 7}};
  ASSERT_EQ(device.images.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    const DeviceSpec::Image& image = device.images[i];
    EXPECT_EQ(image.image_name, expected[i].first);
    EXPECT_EQ(image.used_length, expected[i].second);
    EXPECT_EQ(image.length, 153 * kGiB);
    EXPECT_EQ(image.apfs_length, 153 * kGiB);
    EXPECT_TRUE(image.apfs_only);
    EXPECT_EQ(image.apfs_offset, 0U);
    EXPECT_EQ(image.hfs_length, 0U);
  }

  // Short names in the layout; excluded and unsupported volumes get none.
  const APFSContainer& container = device.disk_layout.apfs_containers[0];
  EXPECT_EQ(container.apfs_volume_groups[0].image_name, groupName);
  for (const APFSVolume& member : container.apfs_volume_groups[0].apfs_volumes) EXPECT_EQ(member.image_name, groupName);
  EXPECT_EQ(container.apfs_volumes[0].image_name, aName);
  EXPECT_EQ(container.apfs_volumes[1].image_name, bName);
  EXPECT_EQ(container.apfs_volumes[2].image_name, "");
  EXPECT_EQ(container.apfs_volumes[3].image_name, "");
}

TEST_F(DeviceSpecCollectorTest, BaseObjectsOfTheWrongKindMeanNoBase) {
  for (const Json::Value& objects : {Json::Value(), Json::Value(Json::arrayValue), Json::Value("text")}) {
    SnapshotInfo info = record();
    ASSERT_TRUE(createBaseImageMapper(objects)->map(info));
    ASSERT_EQ(info.base_images.size(), 3U);
    for (const auto& [name, base] : info.base_images) {
      EXPECT_EQ(base.object_id, 0U) << name;
      EXPECT_EQ(base.base_version_id, -1) << name;
    }
  }
  Json::Value odd(Json::objectValue);
  odd[kContainer + "_A"]["object_id"] = "11";
  odd[kContainer + "_A"]["target_version_id"] = -4;
  odd[kContainer + "_A"]["object_uuid"] = 3;
  SnapshotInfo info = record();
  ASSERT_TRUE(createBaseImageMapper(odd)->map(info));
  const BaseImage& a = info.base_images.at(kContainer + "_A.img");
  EXPECT_EQ(a.object_id, 0U);
  EXPECT_EQ(a.base_version_id, -4);
  EXPECT_EQ(a.image_path, "");
}

TEST_F(DeviceSpecCollectorTest, WithoutAConnectionNoObjectCanBeNamed) {
  korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"snapshot"});
  ConnectionManager::getInstance()->clearConnectionInfo();
  SnapshotInfo info = record();
  EXPECT_EQ(DeviceSpecCollector().collect(info, info.device_spec), -1);
  EXPECT_TRUE(info.device_spec.images.empty());
  EXPECT_EQ(info.device_spec.loaded_kext, "");
  EXPECT_EQ(info.device_spec.disk_layout.apfs_containers[0].apfs_volumes[0].image_name, "");
  EXPECT_NE(log.text().find("[ERROR]"), std::string::npos) << log.text();
}

}  // namespace device_spec_collector_test
