/*
 * Tests the log database on real files in a temporary folder: schema, trimming, dumps, failed
 * writes, opening and closing, and concurrent use. A second SQLite connection plays another
 * process: it changes rows behind the store's back, reads what was really written, or holds the
 * lock. Since the store keeps its parsed rows between reads, several tests also show that such
 * outside changes are noticed. The store is static, so the fixture closes it before and after each
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/log/log_db.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/file_mode.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;
using tolvkit::testing::TempDir;

// The time is repeated inside the event, so each record has its own JSON to compare after a round
// trip.
LogData logOf(int type, uint64_t time) {
  LogData data;
  data.type = type;
  data.time = time;
  data.event["n"] = static_cast<Json::UInt64>(time);
  return data;
}

std::vector<uint64_t> idsOf(const std::list<LogData>& logs) {
  std::vector<uint64_t> ids;
  for (const auto& data : logs) ids.push_back(data.id);
  return ids;
}

// Both ends are included. `to` must be at least 1: the ids are unsigned, so counting down past 0
// would wrap and the loop would not end.
std::vector<uint64_t> descending(uint64_t from, uint64_t to) {
  std::vector<uint64_t> ids;
  for (uint64_t id = from; id >= to; --id) ids.push_back(id);
  return ids;
}

class LogDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a database left open would make initialize a successful no-op on the old path.
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(path_), 0);
  }
  void TearDown() override { LogDB::destroy(); }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::string path_ = dir_.file("log-db.sqlite");
};

TEST(LogDataTest, FreshRecord) {
  LogData data;
  EXPECT_EQ(data.id, 0u);
  EXPECT_EQ(data.time, 0u);
  EXPECT_EQ(data.type, 1000);
  EXPECT_TRUE(data.event.isNull());
  data = logOf(7, 9);
  data.id = 3;
  data.clear();
  EXPECT_EQ(data.id, 0u);
  EXPECT_EQ(data.type, 1000);
  // Clearing a jsoncpp object removes its members but leaves it an object, so this checks empty()
  // where the fresh record above is null.
  EXPECT_TRUE(data.event.empty());
}

TEST_F(LogDBTest, SchemaJournalAndPrivateFiles) {
  EXPECT_EQ(LogDB::pragmaForTesting("journal_mode"), "wal");
  // 1 is NORMAL. The setting belongs to a connection, so it is read through the store's own one;
  // the peer would report its own value.
  EXPECT_EQ(LogDB::pragmaForTesting("synchronous"), "1");
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.rows("SELECT key, value FROM config_table"), std::vector<std::string>{"release_version|1"});
  // SQLite keeps the text of the statement but drops IF NOT EXISTS, hence the difference from the
  // schema in the source.
  EXPECT_EQ(peer.value("SELECT sql FROM sqlite_master WHERE name = 'log_table'"),
            "CREATE TABLE log_table (\tid\t\tINTEGER PRIMARY KEY AUTOINCREMENT, \ttype\tINTEGER DEFAULT 0, "
            "\tevent\tTEXT DEFAULT '', \ttime\tINTEGER DEFAULT 0)");

  // A new file and the WAL and index files SQLite makes beside it are private whatever the umask.
  LogDB::destroy();
  const std::string fresh = dir_.file("fresh.sqlite");
  // A umask of 0 removes no permission bits, so mode 0600 can only come from the code that makes
  // the files.
  tolvkit::testing::UmaskGuard umask(0);
  ASSERT_EQ(LogDB::initialize(fresh), 0);
  ASSERT_EQ(LogDB::insertLog(logOf(1, 1)), 0);
  // The store is still open here; closing the last connection would normally remove the -wal and
  // -shm files.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(korvi::testing::modeOf(fresh + suffix), 0600u) << suffix;
  }
}

TEST_F(LogDBTest, KeepsTheNewestHundredAndDumpsNewestFirst) {
  // One more than the store keeps: the insert of id 101 deletes id 1 in the same transaction,
  // which leaves 101 down to 2.
  for (uint64_t i = 1; i <= 101; ++i) ASSERT_EQ(LogDB::insertLog(logOf(static_cast<int>(i), 1700000000 + i)), 0);

  std::list<LogData> logs;
  ASSERT_EQ(LogDB::dumpLogs(logs, 0), 0);
  EXPECT_EQ(idsOf(logs), descending(101, 2));
  EXPECT_EQ(logs.front().type, 101);
  EXPECT_EQ(logs.front().time, 1700000101u);
  EXPECT_EQ(logs.front().event["n"].asUInt64(), 1700000101u);
  EXPECT_EQ(SqlitePeer(path_).value("SELECT event FROM log_table WHERE id = 101"),
            logOf(101, 1700000101).event.toStyledString());

  // Appended after what the caller holds; the newest id gives nothing new.
  logs.clear();
  logs.push_back(LogData());
  // The given id is itself excluded, so 99 yields 101 and 100, placed behind the blank record with
  // id 0.
  ASSERT_EQ(LogDB::dumpLogs(logs, 99), 0);
  EXPECT_EQ(idsOf(logs), (std::vector<uint64_t>{0, 101, 100}));
  logs.clear();
  ASSERT_EQ(LogDB::dumpLogs(logs, 101), 0);
  EXPECT_TRUE(logs.empty());

  // Ids go on after a clear, so a reader that remembers 101 still sees the next record.
  ASSERT_EQ(LogDB::clearLogs(), 0);
  // AUTOINCREMENT remembers the highest id ever used and a DELETE does not reset it, so the next
  // record gets 102 and not 1.
  ASSERT_EQ(LogDB::dumpLogs(logs, 0), 0);
  EXPECT_TRUE(logs.empty());
  LogData nullEvent;
  // Needs more than 32 bits, so a narrowing anywhere on the way to the column and back would show.
  nullEvent.time = uint64_t{1} << 40;
  ASSERT_EQ(LogDB::insertLog(nullEvent), 0);
  ASSERT_EQ(LogDB::dumpLogs(logs, 101), 0);
  ASSERT_EQ(idsOf(logs), std::vector<uint64_t>{102});
  // A null event is written as the JSON text null and parses back to null, not to an empty object.
  EXPECT_TRUE(logs.front().event.isNull());
  EXPECT_EQ(logs.front().type, 1000);
  EXPECT_EQ(logs.front().time, uint64_t{1} << 40);
}

// A caller's id is unsigned: past the signed range it still follows every record, on every read.
TEST_F(LogDBTest, IdPastTheSignedRangeFollowsEveryRecord) {
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(LogDB::insertLog(logOf(1, i)), 0);
  // Read as signed numbers these would be -1 and the lowest value, and every row would seem to lie
  // above them.
  for (const uint64_t after : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, uint64_t{1} << 63}) {
    std::list<LogData> logs;
    ASSERT_EQ(LogDB::dumpLogs(logs, after), 0) << after;
    EXPECT_TRUE(logs.empty()) << after;
  }
  std::list<LogData> logs;
  // The largest signed value still takes the ordinary comparison, and no row id is above it.
  ASSERT_EQ(LogDB::dumpLogs(logs, (uint64_t{1} << 63) - 1), 0);
  EXPECT_TRUE(logs.empty());
  ASSERT_EQ(LogDB::dumpLogs(logs, 1), 0);
  EXPECT_EQ(idsOf(logs), (std::vector<uint64_t>{3, 2}));
}

TEST_F(LogDBTest, EventThatIsNotJsonStopsTheDump) {
  LogCapture log;
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(LogDB::insertLog(logOf(1, i)), 0);
  // A commit by another connection moves SQLite's data_version, which makes the next dump read the
  // rows again.
  SqlitePeer(path_).exec("UPDATE log_table SET event = 'not json' WHERE id = 3;");
  std::list<LogData> logs;
  EXPECT_EQ(LogDB::dumpLogs(logs, 0), -1);
  // The rows before the bad one are handed out even though the dump reports failure.
  EXPECT_EQ(idsOf(logs), (std::vector<uint64_t>{5, 4}));
  EXPECT_TRUE(log.contains("failed to parse log data 'not json'"));
}

// The rows are kept parsed between reads: a row that is not JSON stops every read that reaches it,
// each one logging it, and only those.
TEST_F(LogDBTest, AnUnreadableRowStopsEveryReadThatReachesIt) {
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(LogDB::insertLog(logOf(1, i)), 0);
  SqlitePeer(path_).exec("UPDATE log_table SET event = 'not json' WHERE id = 3;");
  struct Read {
    uint64_t after;
    int result;
    std::vector<uint64_t> ids;
  };
  // The bad row is id 3. After 3 or 4 it is not asked for, so the read succeeds; after 2 or 0 it
  // is, so the read fails once 5 and 4 are given.
  const Read reads[] = {{0, -1, {5, 4}}, {3, 0, {5, 4}}, {2, -1, {5, 4}}, {0, -1, {5, 4}}, {4, 0, {5}}};
  for (const Read& read : reads) {
    // A new capture for each read, so a message from an earlier read cannot satisfy the check.
    LogCapture log;
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, read.after), read.result) << read.after;
    EXPECT_EQ(idsOf(logs), read.ids) << read.after;
    EXPECT_EQ(log.contains("failed to parse log data 'not json'"), read.result != 0) << read.after;
  }
  SqlitePeer(path_).exec("UPDATE log_table SET event = '{}' WHERE id = 3;");
  std::list<LogData> logs;
  // The repair is seen through data_version too; otherwise the kept rows would go on failing.
  EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
  EXPECT_EQ(idsOf(logs), descending(5, 1));
}

TEST_F(LogDBTest, FailedInsertRollsBackAndTheNextOneWorks) {
  LogCapture log;
  SqlitePeer peer(path_);
  // The trigger fails the INSERT after BEGIN has succeeded. ABORT undoes only that statement, so
  // the transaction stays open until insertLog rolls it back.
  peer.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON log_table WHEN NEW.type = 666 "
      "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
  ASSERT_EQ(LogDB::insertLog(logOf(1, 1)), 0);
  EXPECT_EQ(LogDB::insertLog(logOf(666, 2)), -1);
  // 19 is SQLITE_CONSTRAINT, the code of a RAISE(ABORT).
  EXPECT_TRUE(log.contains("insertLog: sqlite3_exec failed (19: forced)"));

  // The write lock is free again: another connection writes without waiting.
  EXPECT_EQ(peer.tryExec("BEGIN IMMEDIATE; INSERT INTO config_table VALUES ('other', 'x'); COMMIT;"), SQLITE_OK);
  ASSERT_EQ(LogDB::insertLog(logOf(2, 3)), 0);
  std::list<LogData> logs;
  ASSERT_EQ(LogDB::dumpLogs(logs, 0), 0);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs.front().type, 2);
  EXPECT_EQ(logs.back().type, 1);
}

TEST_F(LogDBTest, OpenCloseLifecycle) {
  LogCapture log;
  const std::string other = dir_.file("other.sqlite");
  // Success here means only that a database is open: the new path is ignored, and the insert below
  // lands in path_.
  EXPECT_EQ(LogDB::initialize(other), 0);
  EXPECT_TRUE(log.contains("LogDB has been initialized (no-op)"));
  ASSERT_EQ(LogDB::insertLog(logOf(1, 1)), 0);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(SqlitePeer(path_).value("SELECT count(*) FROM log_table"), "1");

  LogDB::destroy();
  LogDB::destroy();
  std::list<LogData> logs;
  // With no connection SQLite answers 21, SQLITE_MISUSE, and each call turns that into -1.
  EXPECT_EQ(LogDB::insertLog(logOf(1, 2)), -1);
  EXPECT_EQ(LogDB::dumpLogs(logs, 0), -1);
  EXPECT_EQ(LogDB::clearLogs(), -1);
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(log.contains("insertLog: sqlite3_exec failed (21: "));
  EXPECT_TRUE(log.contains("sqlite3_prepare_v2: "));
  EXPECT_TRUE(log.contains("clearLogs: sqlite3_exec failed (21: "));
  const std::string text = log.text();
  // Finding the same position from both ends means one message for two calls: the second destroy
  // did nothing.
  EXPECT_EQ(text.find("LogDB has been deinitialzed"), text.rfind("LogDB has been deinitialzed"));

  ASSERT_EQ(LogDB::initialize(path_), 0);
  EXPECT_TRUE(log.contains("LogDB has been initialized with location '" + path_ + "'"));
  ASSERT_EQ(LogDB::dumpLogs(logs, 0), 0);
  // Only the first record is there; the insert made while the store was closed left nothing
  // behind.
  EXPECT_EQ(idsOf(logs), std::vector<uint64_t>{1});
}

TEST_F(LogDBTest, LockedOrDamagedFileFailsToOpen) {
  LogCapture log;
  LogDB::destroy();
  // Shortens the wait for the lock, so the refused open below fails after about 50 ms.
  const int previous = LogDB::setBusyTimeoutForTesting(50);
  {
    SqlitePeer holder(path_);
    // The peer holds the write lock, so the schema's BEGIN IMMEDIATE cannot start and the open
    // ends with 5, SQLITE_BUSY.
    holder.exec("BEGIN EXCLUSIVE; INSERT INTO log_table (type) VALUES (1);");
    EXPECT_EQ(LogDB::initialize(path_), -1);
    EXPECT_TRUE(log.contains("LogDB: Failed to initialize database at '" + path_ + "'. [5] database is locked"));
    holder.exec("COMMIT;");
  }
  EXPECT_EQ(LogDB::setBusyTimeoutForTesting(previous), 50);

  const std::string damaged = dir_.file("damaged.sqlite");
  // SQLite opens a file lazily, so text without its header fails only at the first statement, with
  // 26, SQLITE_NOTADB. The missing folder below fails at the open itself, with 14,
  // SQLITE_CANTOPEN.
  tolvkit::testing::writeFile(damaged, std::string(4096, 'x'));
  EXPECT_EQ(LogDB::initialize(damaged), -1);
  EXPECT_TRUE(log.contains("LogDB: Failed to initialize database at '" + damaged + "'. [26] "));
  const std::string missing = dir_.file("missing/log-db.sqlite");
  EXPECT_EQ(LogDB::initialize(missing), -1);
  EXPECT_TRUE(log.contains("LogDB: Failed to open database at '" + missing + "'. [14] "));
  EXPECT_EQ(LogDB::clearLogs(), -1);

  ASSERT_EQ(LogDB::initialize(path_), 0);
  std::list<LogData> logs;
  ASSERT_EQ(LogDB::dumpLogs(logs, 0), -1);  // the holder's row has no JSON event
}

// Producers insert while a reader dumps: every insert lands whole and ids stay unique.
TEST_F(LogDBTest, ThreadsInsertWhileOneDumps) {
  // 4 threads with 20 inserts each make 80 records, below the 100 that are kept, so trimming
  // removes none and ids 80 down to 1 must all be present.
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        if (LogDB::insertLog(logOf(t, static_cast<uint64_t>(i))) != 0) ++failures;
      }
    });
  }
  threads.emplace_back([&failures] {
    for (int i = 0; i < kEach; ++i) {
      std::list<LogData> logs;
      if (LogDB::dumpLogs(logs, 0) != 0) ++failures;
    }
  });
  // Joined before the checks, so the counter and the rows are final, and `failures` outlives the
  // threads that refer to it.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::list<LogData> logs;
  ASSERT_EQ(LogDB::dumpLogs(logs, 0), 0);
  EXPECT_EQ(idsOf(logs), descending(kThreads * kEach, 1));
}

}  // namespace
