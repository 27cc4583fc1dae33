#include <korvi-daemon/mac-utils/property_list.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>

namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
// command the output is still returned, and the caller's check on load decides whether the test
// goes on.
std::string plistOutput(std::vector<std::string> argv) {
  Executor executor;
  const CmdResult r = executor.executeCmd(Command::program(std::move(argv)), 1, 0, false, true);
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  return r.output;
}

// The body goes in unchecked, which lets a test build a broken document by leaving a tag open.
std::string plistOf(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

TEST(PropertyListTest, ReadsTheStandInsDiskListing) {
  tolvkit::testing::MacosStandin mac;
  PropertyList list;
  ASSERT_EQ(list.load(plistOutput({"diskutil", "list", "-plist"})), 0);
  const PropertyList all = list["AllDisks"];
  const std::vector<std::string> expected = {"disk0",   "disk0s1", "disk0s2", "disk0s3", "disk3",
                                             "disk3s1", "disk3s5", "disk3s2", "disk3s6"};
  // The loop visits only the expected names, so this size check is what catches extra disks.
  ASSERT_EQ(all.getSize(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(all[i].asString(), expected[i]) << i;
  // An index equal to the size is the first one past the end.
  EXPECT_EQ(all[all.getSize()].asString(), "");

  PropertyList info;
  ASSERT_EQ(info.load(plistOutput({"diskutil", "info", "-plist", "disk3s5"})), 0);
  EXPECT_EQ(info["MountPoint"].asString(), "/System/Volumes/Data");
  // This value is above 2^32, so a reader that cut it to 32 bits would fail here.
  EXPECT_EQ(info["Size"].asUInt64(), 494384795648ULL);
  EXPECT_TRUE(info["FileVault"].asBool());
  EXPECT_FALSE(info["Locked"].asBool());
  EXPECT_EQ(info["APFSPhysicalStores"][0UL]["APFSPhysicalStore"].asType<std::string>(), "disk0s2");
}

TEST(PropertyListTest, EveryMissOrWrongShapeGivesAnEmptyNode) {
  tolvkit::testing::MacosStandin mac;
  PropertyList root;
  ASSERT_EQ(root.load(plistOutput({"diskutil", "apfs", "list", "-plist"})), 0);
  const PropertyList container = root["Containers"][0UL];
  ASSERT_EQ(container["ContainerReference"].asString(), "disk3");
  // Each row reaches an empty node by another route: a miss in the right kind of container, a
  // lookup on the wrong kind, a step below a node that is already empty, or no load at all.
  struct Case {
    const char* what;
    PropertyList node;
  } cases[] = {
      {"absent key", container["NoSuchKey"]},
      {"key of an array", root["Containers"]["ContainerReference"]},
      {"index of a dictionary", container[0UL]},
      {"index past the end", root["Containers"][1UL]},
      {"key below an empty node", container["NoSuchKey"]["Deeper"]},
      {"index below an empty node", container["NoSuchKey"][0UL]},
      {"default node", PropertyList()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node.asString(), "") << c.what;
    EXPECT_FALSE(c.node.asBool()) << c.what;
    EXPECT_EQ(c.node.asInt64(), 0) << c.what;
    EXPECT_EQ(c.node.asUInt64(), 0U) << c.what;
    EXPECT_EQ(c.node.asInt32(), 0) << c.what;
    EXPECT_EQ(c.node.getSize(), 0U) << c.what;
    EXPECT_FALSE(c.node.hasKey("Volumes")) << c.what;
  }
  // Shows that hasKey can succeed on this container, so the false results above come from the
  // nodes and not from a key that is never found.
  EXPECT_TRUE(container.hasKey("Volumes"));
  EXPECT_EQ(container.getSize(), 0U);                       // a dictionary has no size
  EXPECT_EQ(container["ContainerReference"].asInt64(), 0);  // read with another type than its own
  EXPECT_EQ(container["CapacityCeiling"].asString(), "");
}

TEST(PropertyListTest, FailedLoadKeepsWhatWasThere) {
  PropertyList list;
  ASSERT_EQ(list.load(plistOf("<dict><key>Name</key><string>kept</string></dict>")), 0);
  // The empty string is turned down before parsing; the other two reach the parser, the last with
  // its dict left unclosed.
  for (const std::string& bad : {std::string(), std::string("not a property list"), plistOf("<dict><key>x</key>")}) {
    EXPECT_EQ(list.load(bad), -1) << bad;
    EXPECT_EQ(list["Name"].asString(), "kept") << bad;
  }
  // A handle that never loaded anything has no earlier tree to keep, so it stays empty after the
  // failure.
  PropertyList empty;
  EXPECT_EQ(empty.load(""), -1);
  EXPECT_EQ(empty["Name"].asString(), "");
}

// Both handles come from the first tree. The reload drops root's share of it and the end of the
// block destroys root, so child and earlier alone keep that tree alive; bare pointers would dangle
// here.
TEST(PropertyListTest, ChildOutlivesItsRootAndReload) {
  PropertyList child;
  PropertyList earlier;
  {
    PropertyList root;
    ASSERT_EQ(root.load(plistOf("<dict><key>A</key><array><string>first</string></array></dict>")), 0);
    child = root["A"][0UL];
    earlier = root["A"];
    ASSERT_EQ(root.load(plistOf("<dict><key>A</key><string>second</string></dict>")), 0);
    EXPECT_EQ(root["A"].asString(), "second");
  }
  EXPECT_EQ(child.asString(), "first");
  // Still the one-element array, although "A" is a string in the reloaded tree.
  EXPECT_EQ(earlier.getSize(), 1U);
}

TEST(PropertyListTest, NumbersAndLongStrings) {
  const std::string longText(5000, 'x');
  PropertyList list;
  ASSERT_EQ(list.load(plistOf("<dict><key>Big</key><integer>4294967297</integer>"
                              "<key>Minus</key><integer>-1</integer>"
                              "<key>Real</key><real>42.9</real>"
                              "<key>Yes</key><true/>"
                              "<key>Long</key><string>" +
                              longText + "</string><key>Utf</key><string>Bob’s HD</string></dict>")),
            0);
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
  EXPECT_EQ(list["Big"].asInt32(), 1);
  EXPECT_EQ(list["Big"].asInt64(), 4294967297LL);
  // The bits of -1 read as unsigned give 2^64 - 1.
  EXPECT_EQ(list["Minus"].asUInt64(), 18446744073709551615ULL);
  EXPECT_EQ(list["Minus"].asInt64(), -1);
  // Conversion drops the fraction; rounding would give 43.
  EXPECT_EQ(list["Real"].asInt64(), 42);
  EXPECT_TRUE(list["Yes"].asType<bool>());
  EXPECT_EQ(list["Long"].asString(), longText);
  // The curly apostrophe takes three bytes in UTF-8, so these 8 characters are 10 bytes, and a
  // length counted in characters would cut the end off.
  EXPECT_EQ(list["Utf"].asString(), "Bob’s HD");
}

}  // namespace
