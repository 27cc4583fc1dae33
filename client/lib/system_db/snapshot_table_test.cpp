#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "system_db_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

class SnapshotTableTest : public korvi::testing::OpenSystemDBTest {
 protected:
  void addRows(const std::vector<std::string>& accounts) {
    for (const auto& account : accounts) {
      char* sql =
          sqlite3_mprintf("INSERT INTO snapshot_table (main_account_id, status) VALUES ('%q', '');", account.c_str());
      peer_.exec(sql);
      sqlite3_free(sql);
    }
  }
  std::vector<std::string> rows() { return peer_.rows("SELECT id, main_account_id, status FROM snapshot_table"); }
  // Adds a record of `account` through the facade and returns the id it was given.
  int64_t add(const std::string& account, int64_t versionId = 1) {
    SnapshotInfo info;
    info.main_account_id = account;
    info.version_id = versionId;
    int64_t id = -5;
    EXPECT_EQ(SystemDB::addSnapshot(info, id), 0);
    return id;
  }
  std::vector<int64_t> listedIds(const std::string& account) {
    std::vector<SnapshotInfo> list(3);
    EXPECT_EQ(SystemDB::getSnapshotList(account, list), 0);
    std::vector<int64_t> ids;
    for (const auto& info : list) ids.push_back(info.id);
    return ids;
  }

  SqlitePeer peer_{path_};
};

TEST_F(SnapshotTableTest, RemoveExceptKeepsExactlyThatAccount) {
  const struct {
    const char* kept;
    std::vector<std::string> rows;
  } cases[] = {
      {"O'Hara", {"2|O'Hara|"}},
      {"12", {"3|12|"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    ASSERT_EQ(SystemDB::removeAllSnapshot(), 0);
    peer_.exec("DELETE FROM sqlite_sequence WHERE name = 'snapshot_table';");
    addRows({"1", "O'Hara", "12"});
    EXPECT_EQ(SystemDB::removeSnapshotExcept(c.kept), 0);
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST_F(SnapshotTableTest, StatusAndRemovalByIdAndIdsNeverReused) {
  addRows({"1", "1", "2"});
  EXPECT_EQ(SystemDB::updateSnapshotStatus(2, "partial'success"), 0);
  EXPECT_EQ(SystemDB::updateSnapshotStatus(99, "x"), 0);
  EXPECT_EQ(SystemDB::removeSnapshot(3), 0);
  EXPECT_EQ(SystemDB::removeSnapshot(99), 0);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1|1|", "2|1|partial'success"}));
  EXPECT_EQ(SystemDB::removeAllSnapshot(), 0);
  addRows({"1"});
  EXPECT_EQ(rows(), (std::vector<std::string>{"4|1|"}));
}

TEST_F(SnapshotTableTest, FailuresAreLogged) {
  addRows({"1"});
  peer_.exec("CREATE TRIGGER keep_snapshots BEFORE DELETE ON snapshot_table BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  LogCapture log;
  EXPECT_EQ(SystemDB::removeSnapshotExcept("2"), -1);
  EXPECT_TRUE(log.contains("removeSnapshotExcept: sqlite3_exec failed (19: kept)\n"));
  EXPECT_EQ(SystemDB::removeAllSnapshot(), -1);
  EXPECT_TRUE(log.contains("removeAllSnapshot: sqlite3_exec failed (19: kept)\n"));
  SystemDB::destroy();
  EXPECT_EQ(SystemDB::updateSnapshotStatus(1, "x"), -1);
  EXPECT_TRUE(log.contains("updateSnapshot: sqlite3_exec failed ("));
}

// A record with every column member away from its default and a content text with quotes.
SnapshotInfo fullSnapshotRecord() {
  SnapshotInfo info;
  info.main_account_id = "O'Hara";
  info.version_id = 4294967296123LL;
  info.create_time = 1702540800;
  info.error = SnapshotInfo::SnapshotError::DeviceSpecInconsistent;
  info.status = "partial'success";
  info.device_spec.hw_model = "Mac14,2 \"Pro\" 'M2'";
  info.device_spec.images.emplace_back(100, 40, true, 4096, 90, "O'Hara/7/4294967296123/C_V.img");
  BaseImage base;
  base.object_id = 18446744073709551615ULL;
  base.base_version_id = 2147483648LL;
  base.image_path = "it's/here";
  base.base_snapshot_id = 3;
  info.base_images["C_V.img"] = base;
  return info;
}

void expectSameSnapshot(const SnapshotInfo& read, const SnapshotInfo& written, int64_t id) {
  EXPECT_EQ(read.id, id);
  EXPECT_EQ(read.main_account_id, written.main_account_id);
  EXPECT_EQ(read.version_id, written.version_id);
  EXPECT_EQ(read.create_time, written.create_time);
  EXPECT_EQ(read.error, written.error);
  EXPECT_EQ(read.status, written.status);
  EXPECT_EQ(read.toContentString(), written.toContentString());
}

TEST_F(SnapshotTableTest, AddedRecordReadsBackWholeAndItsContentByteForByte) {
  const SnapshotInfo written = fullSnapshotRecord();
  int64_t id = 0;
  ASSERT_EQ(SystemDB::addSnapshot(written, id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(peer_.rows("SELECT version_id, error, content FROM snapshot_table"),
            (std::vector<std::string>{"4294967296123|2|" + written.toContentString()}));

  SnapshotInfo byId;
  ASSERT_EQ(SystemDB::getSnapshotByID(id, byId), 0);
  expectSameSnapshot(byId, written, id);
  std::vector<SnapshotInfo> list;
  ASSERT_EQ(SystemDB::getSnapshotList("", list), 0);
  ASSERT_EQ(list.size(), 1u);
  expectSameSnapshot(list[0], written, id);

  SnapshotInfo changed = byId;
  changed.version_id = -1;
  changed.create_time = -7;
  changed.status = "complete";
  changed.error = SnapshotInfo::SnapshotError::None;
  changed.base_images.clear();
  ASSERT_EQ(SystemDB::updateSnapshot(changed), 0);
  // The read goes over the record: base images the row no longer names stay in it.
  ASSERT_EQ(SystemDB::getSnapshotByID(id, byId), 0);
  EXPECT_EQ(byId.version_id, -1);
  EXPECT_EQ(byId.create_time, -7);
  EXPECT_EQ(byId.status, "complete");
  EXPECT_EQ(byId.base_images.size(), 1u);
  EXPECT_EQ(peer_.rows("SELECT content FROM snapshot_table"), (std::vector<std::string>{changed.toContentString()}));
}

TEST_F(SnapshotTableTest, IdsGrowAndAreNeverHandedOutAgain) {
  EXPECT_EQ(add("a"), 1);
  EXPECT_EQ(add("a"), 2);
  EXPECT_EQ(add("a"), 3);
  ASSERT_EQ(SystemDB::removeSnapshot(3), 0);
  EXPECT_EQ(add("a"), 4);
  ASSERT_EQ(SystemDB::removeAllSnapshot(), 0);
  EXPECT_EQ(listedIds(""), std::vector<int64_t>{});
  EXPECT_EQ(add("a"), 5);
  // The record's own id is never written.
  SnapshotInfo info;
  info.id = 2;
  int64_t id = 0;
  ASSERT_EQ(SystemDB::addSnapshot(info, id), 0);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(listedIds(""), (std::vector<int64_t>{5, 6}));
}

TEST_F(SnapshotTableTest, ListFiltersByAccountExactly) {
  add("O'Hara");
  add("OHara");
  add("O''Hara");
  add("o'hara");
  add("O'Hara");
  add("");
  const struct {
    const char* account;
    std::vector<int64_t> ids;
  } cases[] = {
      {"", {1, 2, 3, 4, 5, 6}}, {"O'Hara", {1, 5}}, {"O''Hara", {3}}, {"' OR '1'='1", {}}, {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(listedIds(c.account), c.ids);
  }
}

TEST_F(SnapshotTableTest, UnknownIdsChangeNothingAndReadAsACleanedRecord) {
  const int64_t id = add("a", 9);
  const auto before = peer_.rows("SELECT * FROM snapshot_table");

  SnapshotInfo stranger = fullSnapshotRecord();
  stranger.id = id + 1;
  EXPECT_EQ(SystemDB::updateSnapshot(stranger), 0);
  EXPECT_EQ(SystemDB::removeSnapshot(id + 1), 0);
  EXPECT_EQ(SystemDB::updateSnapshotStatus(id + 1, "x"), 0);
  EXPECT_EQ(peer_.rows("SELECT * FROM snapshot_table"), before);

  SnapshotInfo read = fullSnapshotRecord();
  read.id = 77;
  ASSERT_EQ(SystemDB::getSnapshotByID(id + 1, read), 0);
  EXPECT_EQ(read.id, 0);
  EXPECT_EQ(read.version_id, 0);
  EXPECT_EQ(read.create_time, 0);
  EXPECT_EQ(read.main_account_id, "");
  EXPECT_EQ(read.status, "");
  EXPECT_EQ(read.error, SnapshotInfo::SnapshotError::None);
  EXPECT_EQ(read.base_images.size(), 1u);  // clearing keeps the content members
}

TEST_F(SnapshotTableTest, ReadsAndWritesOfWholeRecordsLogTheirFailures) {
  const int64_t id = add("a");
  peer_.exec("CREATE TRIGGER no_more BEFORE INSERT ON snapshot_table BEGIN SELECT RAISE(ABORT, 'full'); END;");
  peer_.exec("CREATE TRIGGER frozen BEFORE UPDATE ON snapshot_table BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
  LogCapture log;
  int64_t newId = -5;
  EXPECT_EQ(SystemDB::addSnapshot(fullSnapshotRecord(), newId), -1);
  EXPECT_EQ(newId, -5);
  EXPECT_TRUE(log.contains("addSnapshot: sqlite3_exec failed (19: full)\n"));
  SnapshotInfo changed;
  changed.id = id;
  EXPECT_EQ(SystemDB::updateSnapshot(changed), -1);
  EXPECT_TRUE(log.contains("updateSnapshot: sqlite3_exec failed (19: frozen)\n"));

  SystemDB::destroy();
  std::vector<SnapshotInfo> list(2);
  EXPECT_EQ(SystemDB::getSnapshotList("", list), -1);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(log.contains("getSnapshotList: sqlite3_prepare_v2: "));
  SnapshotInfo read;
  read.status = "kept";
  EXPECT_EQ(SystemDB::getSnapshotByID(id, read), -1);
  EXPECT_EQ(read.status, "kept");
  EXPECT_TRUE(log.contains("getSnapshotByID: sqlite3_prepare_v2: "));
}

}  // namespace
