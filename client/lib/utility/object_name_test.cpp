#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/utility/object_name.h>

namespace {

const std::string kSep = "__|__";

TEST(ObjectNameTest, UuidAndSequence) {
  const std::tuple<std::string, std::string, int32_t> cases[] = {
      {"1f2e_{3}.img", "1f2e", 3},
      {"1f2e.img", "1f2e", 0},
      {"x.img", "x", 0},
      {".img", "", 0},
      {"x_{}.img", "x_{}", 0},
      {"x_{12}.iso", "", 0},
      {"a_{1}_{2}.img", "a_{1}", 2},
      {"x_{12345678901234567890}.img", "", 0},
      {"dir/u_{7}.img", "dir/u", 7},
      {"x_{2147483647}.img", "x", 2147483647},
  };
  for (const auto& [name, uuid, sequence] : cases) {
    EXPECT_EQ(parseUuidAndSequence(name), std::make_pair(uuid, sequence)) << name;
  }
}

TEST(ObjectNameTest, ObjectPaths) {
  struct Case {
    std::string path;
    bool ok;
    std::string name;
    int32_t id;
    int32_t sequence;
  };
  const Case cases[] = {
      {"/a/b/vol" + kSep + "7_{2}.img", true, "vol", 7, 2},
      {"/a/7.img", true, "", 7, 0},
      {"7_3.img", false, "", 7, -1},
      {"abc.img", false, "", -1, -1},
      {"/r/12abc.img.tmp", true, "", 12, 0},
      {"vol" + kSep + "x_{1}.img", false, "vol", -1, -1},
      {"vol" + kSep + "9", true, "vol", 9, 0},
  };
  for (const auto& c : cases) {
    std::string name = "old";
    int32_t id = 99;
    int32_t sequence = 99;
    EXPECT_EQ(parseObjectPath(c.path, name, id, sequence), c.ok) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(id, c.id) << c.path;
    EXPECT_EQ(sequence, c.sequence) << c.path;
  }
  std::string name = "old";
  int32_t id = 99;
  int32_t sequence = 98;
  EXPECT_FALSE(parseObjectPath("", name, id, sequence));
  EXPECT_EQ(name, "old");
  EXPECT_EQ(id, 99);
  EXPECT_EQ(sequence, 98);
}

TEST(ObjectNameTest, Identifier) {
  ObjectIdentifier unnamed;
  EXPECT_FALSE(unnamed.valid());
  EXPECT_FALSE(unnamed.init("/a/7.img")) << "parsed, but no name";
  EXPECT_EQ(unnamed.id(), 7);
  EXPECT_FALSE(unnamed.match("/a/7.img")) << "an invalid identifier matches nothing";

  ObjectIdentifier vol;
  ASSERT_TRUE(vol.init("/r/vol" + kSep + "7_{2}.img"));
  EXPECT_EQ(vol.sequence(), 2);
  EXPECT_TRUE(vol.match("/b/vol" + kSep + "9.img")) << "names equal, ids not compared";
  EXPECT_TRUE(vol.match("/b/7.img")) << "no name, ids equal";
  EXPECT_FALSE(vol.match("/b/8.img"));
  EXPECT_FALSE(vol.match("/b/other" + kSep + "7.img"));
  EXPECT_FALSE(vol.match("/b/abc.img"));
  EXPECT_FALSE(vol.updateObject("/b/x.img"));
  EXPECT_FALSE(vol.valid());
}

}  // namespace
