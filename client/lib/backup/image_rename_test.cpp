#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/backup/image_rename.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/testing/log_capture.h>

#include <korvi-daemon/testing/backup_run.h>

namespace {

using korvi::backup_testing::smallMac;
using korvi::testing::LogCapture;

SnapshotInfo namedMac() {
  SnapshotInfo snapshot = smallMac();
  BaseImage base;
  base.object_id = 31;
  base.image_path = "1/45/5/c1_g1.img";
  snapshot.base_images["c1_g1.img"] = base;
  snapshot.base_images["c1_v4.img"] = BaseImage();
  snapshot.device_spec.images.emplace_back(10, 5, true, 0, 10, "1/45/6/c1_g1.img");
  snapshot.device_spec.images.emplace_back(20, 5, true, 0, 20, "1/45/6/c1_v4.img");
  return snapshot;
}

TEST(ImageRenameTest, AGroupIsRenamedEverywhereWithItsMembers) {
  SnapshotInfo snapshot = namedMac();
  ASSERT_TRUE(snapshotinfo::updateDeviceSpec("1/45/6/c1_g1.img", "1/45/6/c1_g1_{1}.img", snapshot));
  ASSERT_EQ(snapshot.base_images.count("c1_g1.img"), 0u);
  ASSERT_EQ(snapshot.base_images.count("c1_g1_{1}.img"), 1u);
  EXPECT_EQ(snapshot.base_images["c1_g1_{1}.img"].object_id, 31u);
  EXPECT_EQ(snapshot.base_images["c1_g1_{1}.img"].image_path, "1/45/5/c1_g1.img");
  EXPECT_EQ(snapshot.device_spec.images[0].image_name, "1/45/6/c1_g1_{1}.img");
  EXPECT_EQ(snapshot.device_spec.images[1].image_name, "1/45/6/c1_v4.img");
  const APFSContainer& container = snapshot.device_spec.disk_layout.apfs_containers[0];
  EXPECT_EQ(container.apfs_volume_groups[0].image_name, "c1_g1_{1}.img");
  for (const APFSVolume& member : container.apfs_volume_groups[0].apfs_volumes) {
    EXPECT_EQ(member.image_name, "c1_g1_{1}.img") << member.uuid;
  }
  EXPECT_EQ(container.apfs_volumes[0].image_name, "c1_v3.img");
}

TEST(ImageRenameTest, EachMissStopsAndKeepsTheRenamesBefore) {
  struct Case {
    std::string what;
    std::string from;
    SnapshotInfo snapshot;
    std::string line;
    bool baseRenamed;
    bool specRenamed;
  };
  SnapshotInfo noBases = namedMac();
  noBases.base_images.clear();
  SnapshotInfo noSpec = namedMac();
  noSpec.device_spec.images.clear();
  const Case cases[] = {
      {"no base image", "1/45/6/c1_g1.img", noBases, "fail to update base image 'c1_g1.img', keys in base images { }",
       false, false},
      {"no device record's image", "1/45/6/c1_g1.img", noSpec,
       "fail to update device spec image '1/45/6/c1_g1.img', keys in device spec image { }", true, false},
      // v4 is in the layout under that name, but not backed up: never renamed.
      {"volume of another type", "1/45/6/c1_v4.img", namedMac(),
       "fail to update apfs image 'c1_v4.img', keys in apfs container c1_g1.img, c1_v3.img, c1_v4.img", true, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    SnapshotInfo snapshot = c.snapshot;
    const std::string to = c.from.substr(0, c.from.size() - 4) + "_{2}.img";
    const std::string toShort = to.substr(std::string("1/45/6/").size());
    EXPECT_FALSE(snapshotinfo::updateDeviceSpec(c.from, to, snapshot)) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    EXPECT_EQ(log.count("[ERROR]"), 1u) << c.what;
    EXPECT_EQ(snapshot.base_images.count(toShort), c.baseRenamed ? 1u : 0u) << c.what;
    bool specRenamed = false;
    for (const auto& image : snapshot.device_spec.images) specRenamed |= image.image_name == to;
    EXPECT_EQ(specRenamed, c.specRenamed) << c.what;
    for (const APFSContainer& container : snapshot.device_spec.disk_layout.apfs_containers) {
      for (const APFSVolume& volume : container.apfs_volumes) EXPECT_NE(volume.image_name, toShort) << c.what;
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        EXPECT_NE(group.image_name, toShort) << c.what;
        for (const APFSVolume& member : group.apfs_volumes) EXPECT_NE(member.image_name, toShort) << c.what;
      }
    }
  }
}

}  // namespace
