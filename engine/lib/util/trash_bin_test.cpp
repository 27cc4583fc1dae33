#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/util/trash_bin.h>

namespace ex = tolvkit::exception;
namespace du = DedupEngine;
namespace fs = std::filesystem;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::TempDir;

namespace {

// A repository-like folder with its bin, as the engine lays them out.
struct BinFixture {
  TempDir dir;
  std::string data = dir.file("@data");
  std::string bin = data + "/unlink.bin";

  BinFixture() { fs::create_directories(data); }

  std::string make(const std::string& relative, const std::string& content = "x") const {
    const fs::path p = fs::path(data) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::string entry(const std::string& name) const { return make("unlink.bin/" + name); }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    if (!fs::exists(bin)) return names;
    for (const auto& e : fs::directory_iterator(bin)) names.insert(e.path().filename().string());
    return names;
  }
};

// The removal runs detached.
using tolvkit::testing::eventually;

TEST(TrashBinTest, MovesUnderATimeStampedNameAndCreatesTheBin) {
  BinFixture f;
  const std::string file = f.make("Pool/7/12.buk");
  const std::string folder = f.make("Composition/3/5.com/0");
  du::moveToTrashBin(file, false, 1024, f.bin, "");
  du::moveToTrashBin(fs::path(folder).parent_path().string() + "/", false, 1024, f.bin, "named");

  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(folder).parent_path()));
  const auto names = f.entries();
  ASSERT_EQ(names.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  const std::regex stamped("(12\\.buk|named)_" + pid + "_[0-9]+\\.[0-9]+");
  for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, stamped)) << name;
  EXPECT_EQ(names.begin()->substr(0, 7), "12.buk_");
  EXPECT_TRUE(fs::exists(f.bin + "/" + *names.rbegin() + "/0")) << "directories move whole";
}

TEST(TrashBinTest, RefusesPathsOutsideTheBinsFolderAndMalformedPaths) {
  BinFixture f;
  TempDir other;
  std::ofstream(other.file("foreign")) << "x";
  const std::string inside = f.entry("kept");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {other.file("foreign"), "path is out of trash bin folder[" + other.file("foreign") + "][" + f.bin + "]"},
      {f.bin, "path is out of trash bin folder[" + f.bin + "][" + f.bin + "]"},
      {f.data, "path is out of trash bin folder[" + f.data + "][" + f.bin + "]"},
      {f.data + "/Pool/../../outside", "invalid trash bin path[" + f.data + "/Pool/../../outside]"},
      {"", "invalid trash bin path[]"},
      {f.data + std::string("/a\0b", 4), "invalid trash bin path[" + f.data + "/a]"},
  };
  for (const auto& c : cases) {
    const std::string message =
        raisedMessage<ex::InvalidArgument>([&] { du::moveToTrashBin(c.path, false, 1024, f.bin, ""); });
    EXPECT_TRUE(message.ends_with(" " + c.message)) << c.path << " -> " << message;
  }
  EXPECT_TRUE(fs::exists(other.file("foreign")));
  EXPECT_EQ(f.entries(), std::set<std::string>{"kept"});

  // A path inside the bin is accepted.
  du::moveToTrashBin(inside, false, 1024, f.bin, "again");
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(f.entries().size(), 1u);
}

TEST(TrashBinTest, KeepsTheNewestEntriesOfThePrefix) {
  BinFixture f;
  for (int i = 1; i <= 5; ++i) f.entry("sample.index_1_" + std::to_string(100 + i) + ".5");
  // Other prefixes, unparsable names and a longer prefix sharing the beginning stay.
  const std::set<std::string> bystanders = {"sample.index_7", "sample.index_1_abc", "sample.index_1_2.x",
                                            "sample.indexes_1_1.1", "hot_1_1.1"};
  for (const auto& name : bystanders) f.entry(name);

  du::moveToTrashBin(f.make("sample.index"), false, 3, f.bin, "");

  // Each removal is its own background process; they may finish in any order.
  ASSERT_TRUE(eventually([&] {
    return !fs::exists(f.bin + "/sample.index_1_101.5") && !fs::exists(f.bin + "/sample.index_1_102.5") &&
           !fs::exists(f.bin + "/sample.index_1_103.5");
  }));
  const auto names = f.entries();
  for (const auto& old : {"sample.index_1_101.5", "sample.index_1_102.5", "sample.index_1_103.5"}) {
    EXPECT_EQ(names.count(old), 0u) << old;
  }
  for (const auto& kept : {"sample.index_1_104.5", "sample.index_1_105.5"}) EXPECT_EQ(names.count(kept), 1u) << kept;
  for (const auto& name : bystanders) EXPECT_EQ(names.count(name), 1u) << name;
  EXPECT_EQ(names.size(), 3u + bystanders.size()) << "the new entry is among the kept";
}

TEST(TrashBinTest, OrdersEntriesByExactNanoseconds) {
  // One nanosecond apart at today's epoch: indistinguishable as doubles.
  BinFixture f;
  f.entry("x_1_1765700000.000000002");
  f.entry("x_1_1765700000.000000001");
  du::moveToTrashBin(f.make("old"), true, 2, f.bin, "x");
  ASSERT_TRUE(eventually([&] { return !fs::exists(f.bin + "/x_1_1765700000.000000001"); }));
  EXPECT_TRUE(fs::exists(f.bin + "/x_1_1765700000.000000002"));
  EXPECT_EQ(f.entries().size(), 2u);
}

TEST(TrashBinTest, KeepCountZeroRemovesTheNewEntryToo) {
  BinFixture f;
  f.entry("work_9_1.1");
  f.make("work/Pool/x");
  du::moveToTrashBin(f.data + "/work", false, 0, f.bin, "");
  ASSERT_TRUE(eventually([&] { return f.entries().empty(); }));
  EXPECT_FALSE(fs::exists(f.data + "/work"));
}

TEST(TrashBinTest, MissingSourceStillPrunesOnlyWhenIgnored) {
  BinFixture f;
  f.entry("gone_1_1.1");
  f.entry("gone_1_2.1");
  EXPECT_THROW(du::moveToTrashBin(f.data + "/gone", false, 0, f.bin, ""), ex::FileNotExist);
  EXPECT_EQ(f.entries().size(), 2u);

  du::moveToTrashBin(f.data + "/gone", true, 1, f.bin, "");
  ASSERT_TRUE(eventually([&] { return f.entries() == std::set<std::string>{"gone_1_2.1"}; }));
}

TEST(TrashBinTest, ClearEmptiesTheBinInTheBackground) {
  BinFixture f;
  du::clearTrashBin(f.bin);  // missing bin: nothing to do
  EXPECT_FALSE(fs::exists(f.bin));

  f.entry("a_1_1.1");
  f.make("unlink.bin/b_1_1.1/deep/file");
  du::clearTrashBin(f.bin);
  EXPECT_TRUE(fs::is_directory(f.bin));
  EXPECT_FALSE(fs::exists(f.bin + ".temp"));
  ASSERT_TRUE(eventually([&] { return f.entries().empty(); }));

  // A bin set aside by an interrupted clear does not block the next one.
  f.make("unlink.bin.temp/stale_1_1.1/file");
  f.entry("c_1_1.1");
  du::clearTrashBin(f.bin);
  EXPECT_FALSE(fs::exists(f.bin + ".temp"));
  ASSERT_TRUE(eventually([&] { return f.entries().empty(); }));
}

}  // namespace
