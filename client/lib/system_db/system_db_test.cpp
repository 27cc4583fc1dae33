#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/testing/acl.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/file_mode.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;
using tolvkit::testing::TempDir;

// Runs of blanks carry no meaning in a declaration, nor blanks beside its punctuation.
std::string normalizedSql(const std::string& sql) {
  std::string text = std::regex_replace(sql, std::regex("\\s+"), " ");
  text = std::regex_replace(text, std::regex(" ?([(),]) ?"), "$1");
  return text;
}

// Each table of the current release with its column declarations, in creation order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& expectedTables() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"connection_table",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "device_id INTEGER NOT NULL", "username TEXT COLLATE NOCASE DEFAULT ''",
        "token TEXT NOT NULL DEFAULT ''", "proxy_info TEXT DEFAULT ''", "main_account_id VARCHAR NOT NULL",
        "account_type VARCHAR NOT NULL", "login_user TEXT DEFAULT ''", "email TEXT DEFAULT ''",
        "backup_role INTEGER NOT NULL DEFAULT 0"}},
      {"policy_table",
       {"id INTEGER PRIMARY KEY ON CONFLICT REPLACE",
        "name VARCHAR NOT NULL",
        "platform_type INTEGER NOT NULL",
        "backup_type INTEGER NOT NULL",
        "source_type INTEGER NOT NULL",
        "custom_volume VARCHAR NOT NULL",
        "schedule_content VARCHAR NOT NULL",
        "retention_policy VARCHAR NOT NULL",
        "include_boot_partition INTEGER NOT NULL",
        "enable_app_aware_bkp INTEGER NOT NULL",
        "enable_backup_external INTEGER NOT NULL",
        "last_backup_success_time INTEGER NOT NULL",
        "timezone INTEGER NOT NULL",
        "schedule_setting_type INTEGER NOT NULL",
        "bandwidth VARCHAR NOT NULL",
        "enable_windows_working_state INTEGER NOT NULL",
        "enable_shutdown_after_complete INTEGER NOT NULL",
        "enable_wake_up INTEGER NOT NULL",
        "pre_script_error INTEGER NOT NULL",
        "pre_script_enabled INTEGER NOT NULL",
        "pre_script_extension VARCHAR NOT NULL",
        "post_script_error INTEGER NOT NULL",
        "post_script_enabled INTEGER NOT NULL",
        "post_script_extension VARCHAR NOT NULL",
        "script_exec_mode INTEGER NOT NULL"}},
      {"snapshot_table",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "main_account_id VARCHAR NOT NULL", "version_id INTEGER DEFAULT 0",
        "create_time INTEGER DEFAULT 0", "error INTEGER DEFAULT 0", "status VARCHAR NOT NULL",
        "content TEXT DEFAULT ''"}},
      {"backup_restore_event_table", {"id INTEGER PRIMARY KEY ON CONFLICT REPLACE", "context TEXT DEFAULT ''"}},
      {"device_table",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "mac_address VARCHAR NOT NULL", "bios_uuid VARCHAR NOT NULL",
        "disk_uuid VARCHAR NOT NULL", "device_name VARCHAR NOT NULL", "ip_address VARCHAR NOT NULL",
        "agent_version VARCHAR NOT NULL", "os_version VARCHAR NOT NULL"}},
      {"system_table", {"key VARCHAR PRIMARY KEY ON CONFLICT IGNORE", "value VARCHAR NOT NULL"}},
      {"resume_info_table",
       {"keep_resume INTEGER NOT NULL", "running_task_id INTEGER NOT NULL", "delta_size TEXT NOT NULL",
        "transfer_size TEXT NOT NULL", "total_progress REAL NOT NULL", "image_info_map TEXT NOT NULL"}},
      {"mac_cache_file_table",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "snapshot_id INTEGER NOT NULL", "folder VARCHAR NOT NULL",
        "file_path VARCHAR NOT NULL", "md5 VARCHAR NOT NULL"}},
      {"dynamic_cache_table",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "version_uuid VARCHAR NOT NULL", "image_uuid VARCHAR NOT NULL",
        "image_seq VARCHAR NOT NULL", "content TEXT NOT NULL"}},
      {"disk_snapshot_table",
       {"disk_uuid VARCHAR PRIMARY KEY ON CONFLICT REPLACE", "disk_index INTEGER DEFAULT -1",
        "last_snapshot_id INTEGER DEFAULT 0"}},
  };
  return tables;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SystemDBTest : public ::testing::Test {
 protected:
  void SetUp() override { SystemDB::destroy(); }
  void TearDown() override { SystemDB::destroy(); }

  TempDir dir_;
  std::string path_ = dir_.file("system-db.sqlite");
};

TEST_F(SystemDBTest, FreshFileHasTheCurrentSchemaAndOneRow) {
  tolvkit::testing::UmaskGuard umask(0);
  ASSERT_EQ(SystemDB::initialize(path_), 0);
  EXPECT_EQ(korvi::testing::modeOf(path_), 0600u);

  SqlitePeer peer(path_);
  std::vector<std::string> expected;
  for (const auto& [table, columns] : expectedTables()) {
    std::string sql = "CREATE TABLE " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
    expected.push_back(table + "|" + normalizedSql(sql + ")"));
  }
  std::vector<std::string> actual;
  for (const auto& row : peer.rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                   "'sqlite_%' ORDER BY rowid")) {
    actual.push_back(normalizedSql(row));
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(
      peer.value(
          "SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'view', 'trigger') AND name NOT LIKE 'sqlite_%'"),
      "0");
  EXPECT_EQ(peer.rows("SELECT key, value FROM system_table"), std::vector<std::string>{"release_version|15"});
  EXPECT_EQ(peer.value("SELECT count(*) FROM disk_snapshot_table"), "0");
}

TEST_F(SystemDBTest, ExistingFileKeepsItsReleaseRowsAndColumns) {
  {
    SqlitePeer peer(path_);
    peer.exec(
        "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
        "INSERT INTO system_table VALUES ('release_version', '14'), ('zid', 'eu');"
        "CREATE TABLE snapshot_table (id INTEGER PRIMARY KEY, legacy TEXT);"
        "INSERT INTO snapshot_table VALUES (7, 'old');");
  }
  ::chmod(path_.c_str(), 0644);
  ASSERT_EQ(SystemDB::initialize(path_), 0);
  EXPECT_EQ(korvi::testing::modeOf(path_), 0644u);

  SqlitePeer peer(path_);
  EXPECT_EQ(peer.rows("SELECT key, value FROM system_table ORDER BY key"),
            (std::vector<std::string>{"release_version|14", "zid|eu"}));
  EXPECT_EQ(peer.rows("SELECT * FROM snapshot_table"), std::vector<std::string>{"7|old"});
  EXPECT_EQ(peer.value("SELECT count(*) FROM sqlite_master WHERE name = 'disk_snapshot_table'"), "1");
}

TEST_F(SystemDBTest, OpenCloseLifecycle) {
  LogCapture log;
  std::string value = "untouched";
  // Closed: SQLite refuses the missing connection and the operations say so.
  EXPECT_EQ(SystemDB::setConfig("zid", "eu"), -1);
  EXPECT_EQ(SystemDB::getConfig("zid", value), -1);
  EXPECT_EQ(value, "untouched");
  EXPECT_TRUE(log.contains("sqlite3_exec failed: ret = 21 ["));
  EXPECT_TRUE(log.contains("getLastBackupInfo: sqlite3_prepare_v2: "));

  ASSERT_EQ(SystemDB::initialize(path_), 0);
  EXPECT_TRUE(log.contains("SystemDB has been initialized with location '" + path_ + "'"));
  ASSERT_EQ(SystemDB::setConfig("zid", "eu"), 0);

  // A second initialize keeps the first connection, whatever path it names.
  const std::string other = dir_.file("other.sqlite");
  EXPECT_EQ(SystemDB::initialize(other), 0);
  EXPECT_TRUE(log.contains("[INFO]"));
  EXPECT_TRUE(log.contains("SystemDB has been initialized (no-op)"));
  ASSERT_EQ(SystemDB::setConfig("zid", "tw"), 0);
  EXPECT_EQ(SqlitePeer(path_).value("SELECT value FROM system_table WHERE key = 'zid'"), "tw");
  EXPECT_FALSE(std::filesystem::exists(other));

  SystemDB::destroy();
  SystemDB::destroy();
  EXPECT_EQ(occurrences(log.text(), "SystemDB has been deinitialzed"), 1u);
  EXPECT_EQ(SystemDB::getConfig("zid", value), -1);

  ASSERT_EQ(SystemDB::initialize(path_), 0);
  ASSERT_EQ(SystemDB::getConfig("zid", value), 0);
  EXPECT_EQ(value, "tw");
}

TEST_F(SystemDBTest, FailedOpenLeavesTheFacadeClosed) {
  LogCapture log;
  EXPECT_EQ(SystemDB::initialize(dir_.file("missing/system-db.sqlite")), -1);
  EXPECT_TRUE(
      log.contains("SystemDB: Failed to open database at '" + dir_.file("missing/system-db.sqlite") + "'. [14] "));

  // A folder: SQLite's own open fails, and the handle it hands back anyway is closed.
  EXPECT_EQ(SystemDB::initialize(dir_.path()), -1);
  EXPECT_TRUE(log.contains("SystemDB: Failed to open database at '" + dir_.path() + "'. [14] "));

  // Not a database: the schema script fails, and the connection it ran on is closed (the
  // sanitizer tree reports one left open as a leak).
  tolvkit::testing::writeFile(path_, std::string(4096, 'x'));
  EXPECT_EQ(SystemDB::initialize(path_), -1);
  EXPECT_TRUE(log.contains("SystemDB: Failed to initialize database at '" + path_ + "'. [26] "));
  std::string value;
  EXPECT_EQ(SystemDB::getConfig("zid", value), -1);

  std::filesystem::remove(path_);
  EXPECT_EQ(SystemDB::initialize(path_), 0);
}

// The database is opened only as a file of the daemon's own: a link at its name or another user's file there is
// never opened, and what a link leads to is never made a database.
TEST_F(SystemDBTest, ALinkOrAnotherUsersFileAtTheNameIsNeverOpened) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a file of another user's
  const std::string target = dir_.file("private.txt");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to a private file", [&] { ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0); }},
      {"a link to a missing file",
       [&] { ASSERT_EQ(::symlink(dir_.file("missing.sqlite").c_str(), path_.c_str()), 0); }},
      {"another user's file",
       [&] {
         tolvkit::testing::writeFile(path_, "");
         ASSERT_EQ(::chown(path_.c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId), 0);
       }},
      {"a second name of a private file, in a folder others may add names to",
       [&] {
         ASSERT_EQ(::link(target.c_str(), path_.c_str()), 0);
         ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
       }},
      {"the daemon's file another user may write by its access ACL",
       [&] {
         tolvkit::testing::writeFile(path_, "");
         tolvkit::testing::setAcl(path_, "u::rw-,u:65534:rw-,g::---,m::rw-,o::---");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::writeFile(target, "");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    c.plant();
    LogCapture log;
    EXPECT_EQ(SystemDB::initialize(path_), -1);
    EXPECT_TRUE(log.contains("SystemDB: Failed to open database at '" + path_ + "'. [14] "));
    SystemDB::destroy();
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("missing.sqlite")));
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path_))) {
      EXPECT_EQ(std::filesystem::file_size(path_), 0u);
    }
    std::filesystem::remove(path_);
    std::filesystem::remove(target);
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  }
}

// A name of the database made elsewhere (as a user may where the kernel lets them link files they cannot write)
// changes nothing of what it holds: the daemon opens it and reads its rows.
TEST_F(SystemDBTest, TheDatabaseWithASecondNameElsewhereIsOpenedWithItsRows) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a folder of another user's
  ASSERT_EQ(SystemDB::initialize(path_), 0);
  ASSERT_EQ(SystemDB::setConfig("zid", "eu"), 0);
  SystemDB::destroy();
  const std::string theirs = dir_.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId), 0);
  ASSERT_EQ(::link(path_.c_str(), (theirs + "/system-db.sqlite").c_str()), 0);
  LogCapture log;
  ASSERT_EQ(SystemDB::initialize(path_), 0) << log.text();
  std::string value;
  EXPECT_EQ(SystemDB::getConfig("zid", value), 0);
  EXPECT_EQ(value, "eu");
}

TEST_F(SystemDBTest, LockedFileFailsAfterTheBusyTimeOut) {
  LogCapture log;
  const int previous = SystemDB::setBusyTimeoutForTesting(50);
  {
    SqlitePeer holder(path_);
    holder.exec("BEGIN EXCLUSIVE; CREATE TABLE held (x);");
    EXPECT_EQ(SystemDB::initialize(path_), -1);
    EXPECT_TRUE(log.contains("SystemDB: Failed to initialize database at '" + path_ + "'. [5] database is locked"));
    // The failed connection left no transaction or lock behind: the holder still commits.
    holder.exec("COMMIT;");
  }
  EXPECT_EQ(SystemDB::initialize(path_), 0);
  EXPECT_EQ(SystemDB::setBusyTimeoutForTesting(previous), 50);

  // Once open, a write meets the holder's lock the same way.
  SqlitePeer holder(path_);
  holder.exec("BEGIN EXCLUSIVE;");
  EXPECT_EQ(SystemDB::setConfig("zid", "eu"), -1);
  EXPECT_TRUE(log.contains("sqlite3_exec failed: ret = 5 [database is locked]"));
  holder.exec("ROLLBACK;");
  EXPECT_EQ(SystemDB::setConfig("zid", "eu"), 0);
}

}  // namespace
