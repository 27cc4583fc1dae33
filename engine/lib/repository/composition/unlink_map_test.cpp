#include <tolvdedup-engine/repository/unlink_map.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/testing/sqlite_test_util.h>

namespace {

using DedupEngine::UnlinkInfo;
using DedupEngine::UnlinkMap;
using DedupEngine::testing::RawDb;
using testing::ElementsAre;
using testing::EndsWith;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

class UnlinkMapTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = DedupEngine::getUnlinkMapPath(dir_.path()).posix_str();
    UnlinkMap::createTable(path_);
  }

  // "path@stream/session/offset" of every remaining row of the walk.
  static std::vector<std::string> walk(UnlinkMap& map) {
    std::vector<std::string> rows;
    for (UnlinkInfo info = map.select(); !info.path.posix_str().empty(); info = map.select()) {
      rows.push_back(info.path.posix_str() + "@" + std::to_string(info.streamId) + "/" +
                     std::to_string(info.sessionId) + "/" + std::to_string(info.offset));
    }
    return rows;
  }

  tolvkit::testing::TempDir dir_;
  std::string path_;
};

TEST_F(UnlinkMapTest, CreateTableWritesTableAndUniqueAddressIndex) {
  EXPECT_EQ(path_, dir_.file("unlink_map.db"));
  RawDb db(path_);
  EXPECT_THAT(db.column("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name;"),
              ElementsAre("CREATE UNIQUE INDEX comp_key ON unlink_map (stream_id, session_id, offset)",
                          "CREATE TABLE unlink_map (path TEXT PRIMARY KEY, size INTEGER, stream_id INTEGER, "
                          "session_id INTEGER, offset INTEGER)"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { UnlinkMap::createTable(""); }), EndsWith("Error: empty db path"));
}

TEST_F(UnlinkMapTest, EmptyMapCountsAndSumsToZero) {
  UnlinkMap map(path_);
  EXPECT_EQ(map.getCount(), 0);
  EXPECT_EQ(map.getTotalSize(), 0);
  map.prepareSelect(true);
  EXPECT_TRUE(map.select().path.posix_str().empty());
}

TEST_F(UnlinkMapTest, DuplicatePathOrAddressIsIgnoredAndTheFirstRowKept) {
  UnlinkMap map(path_);
  map.add("/f", 100, 2, 5, 100);
  map.add("/f", 7, 9, 9, 9);        // same path
  map.add("/other", 8, 2, 5, 100);  // same address
  map.add("/g", 1000, 2, 5, 40);
  EXPECT_EQ(map.getCount(), 2);
  EXPECT_EQ(map.getTotalSize(), 1100);
  EXPECT_TRUE(map.has("/f"));
  EXPECT_TRUE(map.has("/g"));
  EXPECT_FALSE(map.has("/other"));
  EXPECT_FALSE(map.has("/F"));
  map.prepareSelect(true);
  EXPECT_THAT(walk(map), ElementsAre("/g@2/5/40", "/f@2/5/100"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { map.add("", 1, 1, 1, 1); }), EndsWith("Invalid empty path"));
}

TEST_F(UnlinkMapTest, OrderedSelectFollowsTheAddressAndRestarts) {
  UnlinkMap map(path_);
  map.add("/c", 1, 2, 5, 100);
  map.add("/a", 1, 1, 9, 0);
  map.add("/b", 1, 2, 5, 40);
  map.add("/d", 1, 255, 0xFFFFFFFFFFull, 1ull << 40);
  map.prepareSelect(true);
  EXPECT_THAT(walk(map), ElementsAre("/a@1/9/0", "/b@2/5/40", "/c@2/5/100", "/d@255/1099511627775/1099511627776"));
  EXPECT_TRUE(map.select().path.posix_str().empty());  // stays at the end

  // A new prepareSelect after a partial walk starts from the first row again.
  map.prepareSelect(true);
  EXPECT_EQ(map.select().path.posix_str(), "/a");
  map.prepareSelect(true);
  EXPECT_EQ(walk(map).size(), 4u);

  map.prepareSelect(false);
  auto rows = walk(map);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.front(), "/a@1/9/0");
}

TEST_F(UnlinkMapTest, SelectWithoutPrepareIsRefused) {
  UnlinkMap map(path_);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { map.select(); }), EndsWith("select before prepareSelect()"));
}

TEST_F(UnlinkMapTest, OpeningNeverCreatesAndChecksNameTheMalformedFile) {
  EXPECT_THROW(UnlinkMap(dir_.file("absent.db")), ex::FileNotExist);
  {
    UnlinkMap map(path_);
    for (const char* p : {"/check/aaaa", "/check/bbbb", "/check/cccc"}) map.add(p, 1, 1, 1, p[7]);
    map.fullCheck();
    map.quickCheck();
  }
  DedupEngine::testing::corruptIndexEntry(path_, "sqlite_autoindex_unlink_map_1", "/check/bbbb", "/check/bbbz");
  UnlinkMap map(path_);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { map.fullCheck(); }),
              EndsWith("database is malformed[" + path_ + "]"));
}

}  // namespace
