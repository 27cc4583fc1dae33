#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi-daemon/system_db/system_db.h>

#include "../test_support/log_capture.h"
#include "../test_support/sqlite_peer.h"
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

}  // namespace
