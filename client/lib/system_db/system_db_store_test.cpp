#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "system_db_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

const char* const kForceInsertFailure =
    "CREATE TRIGGER refuse BEFORE INSERT ON system_table BEGIN SELECT RAISE(ABORT, 'forced'); END;";

using SettingsTableTest = korvi::testing::OpenSystemDBTest;

TEST_F(SettingsTableTest, ValuesRoundTripOneRowPerName) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"zid", "eu"}, {"O'Neil's key", "O'Neil's value"}, {"empty", ""}, {"json", "{\"a\":\"b'c\"}"}};
  for (const auto& [name, value] : pairs) ASSERT_EQ(SystemDB::setConfig(name, value), 0) << name;
  for (const auto& [name, value] : pairs) {
    std::string read = "stale";
    ASSERT_EQ(SystemDB::getConfig(name, read), 0) << name;
    EXPECT_EQ(read, value);
  }
  std::string read = "stale";
  ASSERT_EQ(SystemDB::getConfig("never written", read), 0);
  EXPECT_EQ(read, "");

  ASSERT_EQ(SystemDB::setConfig("zid", "tw"), 0);
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.rows("SELECT value FROM system_table WHERE key = 'zid'"), std::vector<std::string>{"tw"});
}

TEST_F(SettingsTableTest, FailuresAreLoggedAndLeaveTheOutputAlone) {
  LogCapture log;
  SqlitePeer peer(path_);
  peer.exec(kForceInsertFailure);
  EXPECT_EQ(SystemDB::setConfig("zid", "eu"), -1);
  EXPECT_TRUE(log.contains("[ERROR]"));
  EXPECT_TRUE(log.contains("sqlite3_exec failed: ret = 19 [forced]"));

  // The connection learns of the dropped table only when it steps (its schema was read before);
  // from then on the prepare fails.
  peer.exec("DROP TABLE system_table;");
  std::string value = "untouched";
  EXPECT_EQ(SystemDB::getConfig("zid", value), -1);
  EXPECT_TRUE(log.contains("sqlite3_step: [1] no such table: system_table"));
  EXPECT_EQ(SystemDB::getConfig("zid", value), -1);
  EXPECT_TRUE(log.contains("getLastBackupInfo: sqlite3_prepare_v2: no such table: system_table (1)"));
  EXPECT_EQ(value, "untouched");
}

TEST_F(SettingsTableTest, StoreCachesHitsAndMisses) {
  Cache::SystemDBStore store;
  ASSERT_EQ(SystemDB::setConfig("zid", "eu"), 0);
  std::string value;
  ASSERT_EQ(store.get("zid", value), 0);
  EXPECT_EQ(value, "eu");
  ASSERT_EQ(store.get("absent", value), 0);
  EXPECT_EQ(value, "");

  // Direct writes to cached names, hit or miss, stay unseen by this store.
  ASSERT_EQ(SystemDB::setConfig("zid", "tw"), 0);
  ASSERT_EQ(SystemDB::setConfig("absent", "now here"), 0);
  ASSERT_EQ(store.get("zid", value), 0);
  EXPECT_EQ(value, "eu");
  ASSERT_EQ(store.get("absent", value), 0);
  EXPECT_EQ(value, "");

  // Its own writes reach both.
  ASSERT_EQ(store.set("zid", "us"), 0);
  ASSERT_EQ(store.get("zid", value), 0);
  EXPECT_EQ(value, "us");
  ASSERT_EQ(SystemDB::getConfig("zid", value), 0);
  EXPECT_EQ(value, "us");
}

TEST_F(SettingsTableTest, StoreAfterFailedWritesAndReads) {
  LogCapture log;
  SqlitePeer peer(path_);
  Cache::SystemDBStore store;
  peer.exec(kForceInsertFailure);
  EXPECT_EQ(store.set("zid", "eu"), -1);
  std::string value;
  ASSERT_EQ(store.get("zid", value), 0);
  EXPECT_EQ(value, "eu");
  EXPECT_EQ(peer.value("SELECT count(*) FROM system_table WHERE key = 'zid'"), "0");

  // A failed read caches nothing: the next get reads the table again.
  peer.exec("ALTER TABLE system_table RENAME TO hidden;");
  value = "untouched";
  EXPECT_EQ(store.get("stop_code", value), -1);
  EXPECT_EQ(value, "untouched");
  peer.exec(
      "ALTER TABLE hidden RENAME TO system_table; DROP TRIGGER refuse;"
      "INSERT INTO system_table VALUES ('stop_code', '3');");
  ASSERT_EQ(store.get("stop_code", value), 0);
  EXPECT_EQ(value, "3");
}

TEST_F(SettingsTableTest, TwoStoresOverOneTable) {
  Cache::SystemDBStore first;
  Cache::SystemDBStore second;
  std::string value;
  ASSERT_EQ(second.get("cached", value), 0);
  ASSERT_EQ(first.set("cached", "a"), 0);
  ASSERT_EQ(first.set("fresh", "b"), 0);
  ASSERT_EQ(second.get("cached", value), 0);
  EXPECT_EQ(value, "");
  ASSERT_EQ(second.get("fresh", value), 0);
  EXPECT_EQ(value, "b");
}

TEST_F(SettingsTableTest, PrivateKeyThroughTheCredentialStore) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
  {
    CredentialStoreService writer;
    ASSERT_EQ(writer.initialize(new Base64BlowfishCipher, new Cache::SystemDBStore), 0);
    ASSERT_EQ(writer.set("private_key", key), 0);
  }
  std::string stored;
  SyncPassEnc(key, stored);
  EXPECT_EQ(SqlitePeer(path_).value("SELECT value FROM system_table WHERE key = 'private_key'"), stored);

  CredentialStoreService reader;
  ASSERT_EQ(reader.initialize(new Base64BlowfishCipher, new Cache::SystemDBStore), 0);
  std::string value;
  ASSERT_EQ(reader.get("private_key", value), 0);
  EXPECT_EQ(value, key);
}

// Each thread writes and reads back names of its own over the one shared connection.
TEST_F(SettingsTableTest, ThreadsShareTheConnection) {
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "key" + std::to_string(t);
        const std::string value = std::to_string(t) + "/" + std::to_string(i);
        std::string read;
        if (SystemDB::setConfig(name, value) != 0 || SystemDB::getConfig(name, read) != 0 || read != value) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SqlitePeer(path_).value("SELECT count(*) FROM system_table WHERE key LIKE 'key%'"), "4");
}

}  // namespace
