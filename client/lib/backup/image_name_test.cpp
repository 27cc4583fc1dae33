#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::LogCapture;

TEST(ImageNameTest, ParsesEachForm) {
  struct Case {
    std::string name;
    std::string key;
    int sequence;
    int64_t device;
    std::string shortForm;  // what removeImagePrefix gives
  };
  const Case cases[] = {
      {"123/45/6/aaaa-1_bbbb-2_{3}.img", "aaaa-1_bbbb-2", 3, 45, "aaaa-1_bbbb-2_{3}.img"},
      {"123/45/6/aaaa-1_bbbb-2.img", "aaaa-1_bbbb-2", 0, 45, "aaaa-1_bbbb-2.img"},
      // The prefix is required for the device and the short form.
      {"aaaa-1_bbbb-2.img", "aaaa-1_bbbb-2", 0, -1, "aaaa-1_bbbb-2.img"},
      // Any character stands before "img"; stored names rely on it.
      {"aaaa-1_bbbb-2Ximg", "aaaa-1_bbbb-2", 0, -1, "aaaa-1_bbbb-2Ximg"},
      {"1/2/3/aaaa-1_bbbb-2_{2147483647}Ximg", "aaaa-1_bbbb-2", 2147483647, 2, "aaaa-1_bbbb-2_{2147483647}Ximg"},
      // Numbers beyond 32 bits come from the service too: no match, never a throw.
      {"1/2/3/aaaa-1_bbbb-2_{2147483648}.img", "aaaa-1_bbbb-2", -1, 2, "aaaa-1_bbbb-2_{2147483648}.img"},
      {"1/2/3/aaaa-1_bbbb-2_{99999999999999999999999}.img", "aaaa-1_bbbb-2", -1, 2,
       "aaaa-1_bbbb-2_{99999999999999999999999}.img"},
      {"1/4294967296/3/aaaa-1_bbbb-2.img", "aaaa-1_bbbb-2", 0, -1, "aaaa-1_bbbb-2.img"},
      {"1/2/aaaa-1_bbbb-2.img", "", -1, -1, "1/2/aaaa-1_bbbb-2.img"},
      {"aaaa-1.img", "", -1, -1, "aaaa-1.img"},
      {"aaaa_bb/b.img", "", -1, -1, "aaaa_bb/b.img"},
      {"", "", -1, -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageHelper::getImageUUID(c.name), c.key) << c.name;
    EXPECT_EQ(ImageHelper::getImageSequence(c.name), c.sequence) << c.name;
    EXPECT_EQ(ImageHelper::getDeviceId(c.name), c.device) << c.name;
    EXPECT_EQ(ImageHelper::removeImagePrefix(c.name), c.shortForm) << c.name;
  }
}

TEST(ImageNameTest, EachMissNamesTheName) {
  LogCapture log;
  EXPECT_EQ(ImageHelper::removeImagePrefix("aaaa-1_bbbb-2.img"), "aaaa-1_bbbb-2.img");
  EXPECT_EQ(ImageHelper::getDeviceId("aaaa-1_bbbb-2.img"), -1);
  EXPECT_EQ(ImageHelper::getImageSequence("1/2/3/a_b_{4294967296}.img"), -1);
  EXPECT_EQ(ImageHelper::getImageUUID("plain.img"), "");
  EXPECT_EQ(ImageHelper::generateImageNameBySequence("plain.img", 2), "plain.img");
  EXPECT_EQ(log.count("[ERROR]"), 5u);
  EXPECT_TRUE(log.contains("parse image name: 'aaaa-1_bbbb-2.img' fail"));
  EXPECT_TRUE(log.contains("fail to get device id from 'aaaa-1_bbbb-2.img'"));
  EXPECT_TRUE(log.contains("fail to get image sequence from '1/2/3/a_b_{4294967296}.img'"));
  EXPECT_EQ(log.count("parse image name: 'plain.img' fail"), 2u);
}

TEST(ImageNameTest, SequenceReplacesTheSuffix) {
  const std::tuple<std::string, int, std::string> cases[] = {
      {"123/45/6/aaaa-1_bbbb-2_{3}.img", 0, "123/45/6/aaaa-1_bbbb-2.img"},
      {"123/45/6/aaaa-1_bbbb-2_{3}.img", 4, "123/45/6/aaaa-1_bbbb-2_{4}.img"},
      {"123/45/6/aaaa-1_bbbb-2.img", 12, "123/45/6/aaaa-1_bbbb-2_{12}.img"},
      {"aaaa-1_bbbb-2_{7}.img", 0, "aaaa-1_bbbb-2.img"},
      {"aaaa-1_bbbb-2Ximg", 1, "aaaa-1_bbbb-2_{1}.img"},
      // The old suffix is dropped without reading it, so a huge one is no obstacle.
      {"aaaa-1_bbbb-2_{99999999999}.img", 2, "aaaa-1_bbbb-2_{2}.img"},
  };
  for (const auto& [name, sequence, expected] : cases) {
    EXPECT_EQ(ImageHelper::generateImageNameBySequence(name, sequence), expected) << name << " " << sequence;
  }
}

TEST(ImageNameTest, ALongNameIsRefusedBeforeMatching) {
  // At the limit a name still parses.
  const std::string stem = "c_" + std::string(ImageHelper::kMaxImageNameLength - 6, 'b');
  ASSERT_EQ(stem.size() + 4, ImageHelper::kMaxImageNameLength);
  EXPECT_EQ(ImageHelper::getImageUUID(stem + ".img"), stem);
  EXPECT_EQ(ImageHelper::getImageSequence(stem + ".img"), 0);

  LogCapture log;
  EXPECT_EQ(ImageHelper::getImageUUID(stem + "b.img"), "");
  // Long enough to exhaust the stack of a recursive matcher.
  const std::string huge = "1/2/3/c_" + std::string(4 << 20, 'b') + "_{1}.img";
  EXPECT_EQ(ImageHelper::getImageUUID(huge), "");
  EXPECT_EQ(ImageHelper::getImageSequence(huge), -1);
  EXPECT_EQ(ImageHelper::getDeviceId(huge), -1);
  EXPECT_EQ(ImageHelper::removeImagePrefix(huge), huge);
  EXPECT_EQ(ImageHelper::generateImageNameBySequence(huge, 2), huge);
  EXPECT_EQ(log.count("[ERROR]"), 6u);
  // The line shows the name cut at the limit.
  EXPECT_LT(log.text().size(), 16u * ImageHelper::kMaxImageNameLength);
}

}  // namespace
