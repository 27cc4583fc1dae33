#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "system_db_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

MacCacheInfo cacheFile(uint64_t snapshot, const std::string& folder, const std::string& path) {
  MacCacheInfo file;
  file.snapshot_id = snapshot;
  file.folder = folder;
  file.file_path = path;
  file.md5 = "md5-" + path;
  return file;
}

// "id|snapshot|folder|path" of each record.
std::vector<std::string> describe(const std::vector<MacCacheInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    out.push_back(std::to_string(f.id) + "|" + std::to_string(f.snapshot_id) + "|" + f.folder + "|" + f.file_path);
  }
  return out;
}

using CacheFileTableTest = korvi::testing::OpenSystemDBTest;

TEST_F(CacheFileTableTest, FiltersInAscendingId) {
  ASSERT_EQ(
      SystemDB::addMacCacheFile({cacheFile(1, "f'1", "small_write_data"), cacheFile(2, "f'1", "small_write_index"),
                                 cacheFile(1, "f2", "small_write_data"), cacheFile(2, "f2", "x")}),
      0);
  const struct {
    uint64_t snapshot;
    const char* folder;
    const char* path;
    std::vector<std::string> rows;
  } cases[] = {
      {0, "", "", {"1|1|f'1|small_write_data", "2|2|f'1|small_write_index", "3|1|f2|small_write_data", "4|2|f2|x"}},
      {1, "", "", {"1|1|f'1|small_write_data", "3|1|f2|small_write_data"}},
      {0, "f'1", "", {"1|1|f'1|small_write_data", "2|2|f'1|small_write_index"}},
      {0, "", "small_write_data", {"1|1|f'1|small_write_data", "3|1|f2|small_write_data"}},
      {2, "f2", "", {"4|2|f2|x"}},
      {2, "f'1", "small_write_data", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.snapshot) + " " + c.folder + " " + c.path);
    std::vector<MacCacheInfo> files(1);
    ASSERT_EQ(SystemDB::getMacCacheFile(c.snapshot, c.folder, c.path, files), 0);
    EXPECT_EQ(describe(files), c.rows);
  }
  std::vector<MacCacheInfo> files;
  ASSERT_EQ(SystemDB::getMacCacheFile(1, "f'1", "small_write_data", files), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].md5, "md5-small_write_data");
}

TEST_F(CacheFileTableTest, AFailingInsertLeavesTheTableUnchanged) {
  ASSERT_EQ(SystemDB::addMacCacheFile({cacheFile(1, "kept", "a")}), 0);
  SqlitePeer peer(path_);
  peer.exec(
      "CREATE TRIGGER third_fails BEFORE INSERT ON mac_cache_file_table WHEN NEW.file_path = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
  LogCapture log;
  EXPECT_EQ(SystemDB::addMacCacheFile({cacheFile(2, "new", "a"), cacheFile(2, "new", "b"), cacheFile(2, "new", "c"),
                                       cacheFile(2, "new", "d"), cacheFile(2, "new", "e")}),
            -1);
  EXPECT_TRUE(log.contains("setMacCacheFile: sqlite3_exec failed (19: forced)\n"));
  EXPECT_EQ(peer.rows("SELECT folder, file_path FROM mac_cache_file_table"), (std::vector<std::string>{"kept|a"}));
  EXPECT_EQ(SystemDB::addMacCacheFile({}), 0);
}

TEST_F(CacheFileTableTest, BatchWhileAnotherConnectionWrites) {
  reopenWithShortBusyTimeout();
  SqlitePeer holder(path_);
  holder.exec("BEGIN IMMEDIATE;");
  LogCapture log;
  EXPECT_EQ(SystemDB::removeMacCacheFolder({"any"}), -1);
  EXPECT_TRUE(log.contains("Begin immediate a transation failed (5: database is locked)\n"));
  holder.exec("ROLLBACK;");
  EXPECT_EQ(SystemDB::removeMacCacheFolder({"any"}), 0);
}

TEST_F(CacheFileTableTest, UpdatesAndRemovals) {
  ASSERT_EQ(SystemDB::addMacCacheFile(
                {cacheFile(1, "it's", "a"), cacheFile(1, "it's", "b"), cacheFile(2, "g", "a"), cacheFile(3, "h", "a")}),
            0);
  SqlitePeer peer(path_);
  EXPECT_EQ(SystemDB::updateMacCacheFile("it's", "b", "new'md5"), 0);
  EXPECT_EQ(SystemDB::updateMacCacheFile("none", "b", "x"), 0);
  EXPECT_EQ(peer.value("SELECT md5 FROM mac_cache_file_table WHERE file_path = 'b'"), "new'md5");

  std::vector<MacCacheInfo> stored;
  ASSERT_EQ(SystemDB::getMacCacheFile(0, "it's", "a", stored), 0);
  EXPECT_EQ(SystemDB::removeMacCacheFile(stored), 0);
  EXPECT_EQ(SystemDB::removeMacCacheFolder({"no-rows", "it's"}), 0);
  EXPECT_EQ(peer.rows("SELECT folder FROM mac_cache_file_table ORDER BY id"), (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(SystemDB::removeNotBaseCacheFolder(3), 0);
  EXPECT_EQ(peer.rows("SELECT folder FROM mac_cache_file_table"), (std::vector<std::string>{"h"}));
  EXPECT_EQ(SystemDB::clearMacCacheFile(), 0);
  EXPECT_EQ(peer.value("SELECT count(*) FROM mac_cache_file_table"), "0");
}

TEST_F(CacheFileTableTest, CacheVolumeEntryDropsItsThreeKeys) {
  for (const char* key : {"cache_volume_uuid", "cache_volume_id", "cache_volume_mount_path", "other"}) {
    ASSERT_EQ(SystemDB::setConfig(key, "v"), 0);
  }
  ASSERT_EQ(SystemDB::removeMacCacheEntry(), 0);
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.rows("SELECT key FROM system_table WHERE key != 'release_version'"),
            (std::vector<std::string>{"other"}));
  EXPECT_EQ(SystemDB::removeMacCacheEntry(), 0);
}

TEST_F(CacheFileTableTest, ClosedFacadeEmptiesTheOutputAndFails) {
  SystemDB::destroy();
  LogCapture log;
  std::vector<MacCacheInfo> files(2);
  EXPECT_EQ(SystemDB::getMacCacheFile(0, "", "", files), -1);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(log.contains("getMacCacheFile: sqlite3_prepare_v2: "));
  EXPECT_EQ(SystemDB::clearMacCacheFile(), -1);
  EXPECT_TRUE(log.contains("clearMacCacheFile: sqlite3_exec failed ("));
}

using DynamicCacheTableTest = korvi::testing::OpenSystemDBTest;

std::string contentOf(int n) { return "{\"" + std::to_string(n) + "\":" + std::to_string(n * 10) + "}"; }

// The first member name of each listed content, as a number.
std::vector<int> listedRecords(const std::string& image) {
  std::vector<Json::Value> contents;
  EXPECT_EQ(SystemDB::getDynamicCacheList(image, contents), 0);
  std::vector<int> out;
  for (const auto& c : contents) out.push_back(std::stoi(c.getMemberNames().front()));
  return out;
}

TEST_F(DynamicCacheTableTest, RotationKeepsFourPerImage) {
  for (const std::string image : {"img'1", "other"}) {
    for (int n = 1; n <= 4; ++n) ASSERT_EQ(SystemDB::insertDynamicCacheRecord("100", image, "0", contentOf(n)), 0);
  }
  EXPECT_EQ(SystemDB::checkAndRotateDynamicCacheRecord("img'1"), 0);
  EXPECT_EQ(listedRecords("img'1"), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(SystemDB::insertDynamicCacheRecord("101", "img'1", "0", contentOf(5)), 0);
  EXPECT_EQ(SystemDB::checkAndRotateDynamicCacheRecord("img'1"), 0);
  EXPECT_EQ(listedRecords("img'1"), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(listedRecords("other"), (std::vector<int>{1, 2, 3, 4}));

  for (int n = 5; n <= 7; ++n) ASSERT_EQ(SystemDB::insertDynamicCacheRecord("1", "other", "0", contentOf(n)), 0);
  EXPECT_EQ(SystemDB::checkAndRotateDynamicCacheRecord("other"), 0);
  EXPECT_EQ(listedRecords("other"), (std::vector<int>{2, 3, 4, 5, 6, 7}));
}

TEST_F(DynamicCacheTableTest, ListAppendsAndKeepsTextsUnchanged) {
  ASSERT_EQ(SystemDB::insertDynamicCacheRecord("v'1", "i", "s'q", "{\"a'b\":1}"), 0);
  std::vector<Json::Value> contents(1, Json::Value("caller's"));
  ASSERT_EQ(SystemDB::getDynamicCacheList("none", contents), 0);
  EXPECT_EQ(contents.size(), 1u);
  ASSERT_EQ(SystemDB::getDynamicCacheList("i", contents), 0);
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[1]["a'b"], 1);
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.rows("SELECT version_uuid, image_seq, content FROM dynamic_cache_table"),
            (std::vector<std::string>{"v'1|s'q|{\"a'b\":1}"}));
}

TEST_F(DynamicCacheTableTest, FailedRotationIsReported) {
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(SystemDB::insertDynamicCacheRecord("1", "img", "0", contentOf(n)), 0);
  SqlitePeer peer(path_);
  peer.exec("CREATE TRIGGER keep_rows BEFORE DELETE ON dynamic_cache_table BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  LogCapture log;
  EXPECT_EQ(SystemDB::checkAndRotateDynamicCacheRecord("img"), -1);
  EXPECT_TRUE(log.contains("checkAndRotateDynamicCacheRecord: sqlite3_exec failed (19: kept)\n"));
  EXPECT_EQ(listedRecords("img").size(), 5u);
}

}  // namespace
