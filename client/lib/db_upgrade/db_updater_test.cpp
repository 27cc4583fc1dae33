/*
 * Runs the upgrade steps, the framework that chains them and the whole driver against real SQLite
 * files in temporary folders. A Python script writes one fixture per old release, and a Workspace
 * gets its own copy. A test then calls a single step through makeStep or the full start through
 * DBUpdater, and opens the files again with Db to compare layout and rows. Step n leads from
 * release n to n + 1, so the next fixture is the expected result. Driver tests also check the
 * service-status file and, in places, the log lines.
 */
#include <korvi-daemon/db_upgrade/db_updater.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/utility/json_utils.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using tolvkit::testing::readFile;
using tolvkit::testing::TempDir;

// Built from __FILE__, so the source tree must be reachable at run time under the path the
// compiler was given.
const std::string kFixtureScript =
    (std::filesystem::path(__FILE__).parent_path() / "testdata" / "make_release.py").string();

// Every old release, written once per process by the script (starting Python is slow here) and
// only copied from then on.
const std::string& releaseCache() {
  // Function-local statics are initialized once, on the first call. The folder is declared before
  // `made` because the lambda that fills it needs its path.
  static TempDir cache;
  static const bool made = [] {
    std::vector<std::string> argv = {"/usr/bin/python3", kFixtureScript};
    // The arguments become pairs of release and folder, 1 with r1 up to 14 with r14, so one Python
    // process writes all fixtures.
    for (int release = 1; release <= 14; ++release) {
      const std::string folder = cache.file("r" + std::to_string(release));
      std::filesystem::create_directory(folder);
      argv.push_back(std::to_string(release));
      argv.push_back(folder);
    }
    tolvkit::process::SubProcess(argv).check_call();
    return true;
  }();
  (void)made;
  return cache.path();
}

// copy_file refuses to overwrite, so the target folder must not contain either database yet.
void makeRelease(int release, const std::string& folder) {
  const std::string from = releaseCache() + "/r" + std::to_string(release);
  for (const char* name : {"/system-db.sqlite", "/log-db.sqlite"})
    std::filesystem::copy_file(from + name, folder + name);
}

// A connection of the test's own; the file must exist.
class Db {
 public:
  // Without SQLITE_OPEN_CREATE a missing file is an error here and not a new empty database.
  // EXPECT is used because a fatal gtest assertion cannot return from a constructor.
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK) << path;
  }
  // Tests often write Db(path).exec(...) as a temporary, which closes here at the end of the
  // statement, so no connection of the test is left to lock the file when a step runs.
  ~Db() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }
  // A failing ASSERT returns from exec alone; the calling test goes on with the failure recorded.
  void exec(const std::string& sql) const {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  // The first column of every row, as text ("<null>" for NULL).
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db_);
    // stmt is null after a failed prepare, so the loop is skipped and the result is empty.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) const {
    const auto rows = column(sql);
    return rows.empty() ? "<none>" : rows.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Table -> "AUTOINCREMENT?" plus each column as "name type notnull pk [default]".
using Layout = std::map<std::string, std::vector<std::string>>;

// Two databases have equal layouts when their tables, column order, types and keys agree.
// sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT tables.
Layout layoutOf(const std::string& path, bool withDefaults) {
  Db db(path);
  Layout layout;
  for (const std::string& table :
       db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'")) {
    auto& cols = layout[table];
    const std::string sql = db.one("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
    cols.push_back(sql.find("AUTOINCREMENT") != std::string::npos ? "autoincrement" : "plain");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.get(), ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Joins name, type, the not-null flag and the primary-key position. With its default, the
      // column added by step 1 reads "include_boot_partition INTEGER 1 0 =1".
      std::string col = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))) + " " +
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)) + " " +
                        std::to_string(sqlite3_column_int(stmt, 3)) + " " + std::to_string(sqlite3_column_int(stmt, 5));
      const auto* dflt = sqlite3_column_text(stmt, 4);
      if (withDefaults && dflt) col += std::string(" =") + reinterpret_cast<const char*>(dflt);
      cols.push_back(col);
    }
    sqlite3_finalize(stmt);
  }
  return layout;
}

// Every row of every table, each as its columns' text joined by '|'.
std::map<std::string, std::vector<std::string>> contentOf(const std::string& path) {
  Db db(path);
  std::map<std::string, std::vector<std::string>> content;
  for (const std::string& table :
       db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'")) {
    sqlite3_stmt* stmt = nullptr;
    // Sorting by the first two columns makes the comparison independent of storage order. It also
    // means that a table needs at least two columns, or SQLite rejects the query.
    sqlite3_prepare_v2(db.get(), ("SELECT * FROM " + table + " ORDER BY 1, 2").c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row += std::string(text ? reinterpret_cast<const char*>(text) : "<null>") + "|";
      }
      // The entry is created by the first row, so an empty table and a missing one look the same
      // here; layoutOf tells them apart.
      content[table].push_back(row);
    }
    sqlite3_finalize(stmt);
  }
  return content;
}

// One workspace with a fixture of `release`, and the paths a step is given.
struct Workspace {
  // Must stay the first member: the paths below are built from it, and members are initialized in
  // order of declaration.
  TempDir dir;
  std::string system = dir.file("system-db.sqlite");
  std::string log = dir.file("log-db.sqlite");
  std::string socket = dir.file("ui.sock");
  // Release 0 leaves the folder without databases, for tests that put in their own.
  explicit Workspace(int release) {
    if (release > 0) makeRelease(release, dir.path());
  }
};

std::unique_ptr<DBUpdaterBase> makeStep(int n, const Workspace& ws) {
  const std::string& w = ws.dir.path();
  // Steps 9 and 11 also take the path of the socket they remove. The default branch serves 14, the
  // last step in use.
  switch (n) {
    case 1: return std::make_unique<DBUpdaterV1>(w, ws.system, ws.log);
    case 2: return std::make_unique<DBUpdaterV2>(w, ws.system, ws.log);
    case 3: return std::make_unique<DBUpdaterV3>(w, ws.system, ws.log);
    case 4: return std::make_unique<DBUpdaterV4>(w, ws.system, ws.log);
    case 5: return std::make_unique<DBUpdaterV5>(w, ws.system, ws.log);
    case 6: return std::make_unique<DBUpdaterV6>(w, ws.system, ws.log);
    case 7: return std::make_unique<DBUpdaterV7>(w, ws.system, ws.log);
    case 8: return std::make_unique<DBUpdaterV8>(w, ws.system, ws.log);
    case 9: return std::make_unique<DBUpdaterV9>(w, ws.system, ws.log, ws.socket);
    case 10: return std::make_unique<DBUpdaterV10>(w, ws.system, ws.log);
    case 11: return std::make_unique<DBUpdaterV11>(w, ws.system, ws.log, ws.socket);
    case 12: return std::make_unique<DBUpdaterV12>(w, ws.system, ws.log);
    case 13: return std::make_unique<DBUpdaterV13>(w, ws.system, ws.log);
    default: return std::make_unique<DBUpdaterV14>(w, ws.system, ws.log);
  }
}

// Each step starts from a fresh fixture of its own release, so an error in one step cannot hide or
// cause one in another. The result is held against the fixture of the following release.
TEST(DbUpgradeSteps, EachStepTurnsOneReleaseIntoTheNext) {
  for (int n = 1; n <= 14; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    Workspace from(n);
    auto step = makeStep(n, from);
    ASSERT_EQ(step->Handle(), 0);
    Db db(from.system);
    // Checks the stored type too: after step 1 the version must be the text "2", not the number 2.
    EXPECT_EQ(db.one("SELECT typeof(value) || ':' || value FROM system_table WHERE key = 'release_version'"),
              "text:" + std::to_string(n + 1));
    // No fixture exists for release 15, as the cache is filled only up to 14, so step 14 ends its
    // checks with the version.
    if (n == 14) continue;  // release 15 changes no layout
    Workspace to(n + 1);
    EXPECT_EQ(layoutOf(from.system, true), layoutOf(to.system, true));
    // The fixture of the next release holds what the step carries, except where the step resets or rewrites.
    if (n == 12) {
      // Step 12 keeps just the task id of the fixture's row, here 77. The counters go back to
      // zero, keep_resume to 0 and the map to an empty object.
      const std::string zero = "{\"checkpoint\":0,\"current\":0,\"display\":0,\"resume\":0}";
      EXPECT_EQ(contentOf(from.system)["resume_info_table"],
                std::vector<std::string>{"0|77|" + zero + "|" + zero + "|{ }|"});
      continue;
    }
    if (n == 2) continue;  // the contexts are checked by the climb
    EXPECT_EQ(contentOf(from.system), contentOf(to.system));
  }
}

// Calls UpdateDB directly and not Handle, so a 0 must come from the name check alone. One fixture
// serves all fourteen steps because none of them gets as far as its SQL.
TEST(DbUpgradeSteps, StepsLeaveTheLogDatabaseAlone) {
  Workspace ws(3);
  for (int n = 1; n <= 14; ++n) EXPECT_EQ(makeStep(n, ws)->UpdateDB("log_db"), 0) << n;
  EXPECT_EQ(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'release_version'"), "3");
}

// The daemon keeps what it makes private (its file-creation mask); the status the desktop app reads as the
// console user stays readable.
TEST(DbUpgradeDriver, TheServiceStatusStaysReadableUnderThePrivateMask) {
  Workspace ws(1);
  // Under this mask a file created with 0666 would end up as 0600, so the expected 0644 shows that
  // the mode does not depend on the mask.
  const tolvkit::testing::UmaskGuard mask(077);
  ASSERT_EQ(DBUpdater(ws.dir.path(), ws.socket).update(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(ws.dir.file("service-status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readFile(ws.dir.file("service-status")), "running");
}

// What another user put at the status's name while they could write the working space is never written through:
// the file a link leads to keeps its content and mode, and the status is a new file of the daemon's.
TEST(DbUpgradeDriver, TheServiceStatusIsNeverWrittenThroughAnotherUsersName) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a file of another user's
  for (const bool asLink : {true, false}) {
    SCOPED_TRACE(asLink ? "a link to a private file" : "another user's file");
    Workspace ws(1);
    const std::string status = ws.dir.file("service-status");
    const std::string target = ws.dir.file("private.txt");
    tolvkit::testing::writeFile(target, "root's own");
    // The mode is set explicitly, so the check after the update can tell whether the target's
    // permissions were changed through the link.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    if (asLink) {
      ASSERT_EQ(::symlink(target.c_str(), status.c_str()), 0);
    } else {
      tolvkit::testing::writeFile(status, "planted");
      ASSERT_EQ(::chown(status.c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId), 0);
    }
    // What they can still read of their file through a descriptor they kept.
    const tolvkit::ScopedFd held(tolvkit::Path(status), O_RDONLY);
    const std::string planted = asLink ? "root's own" : "planted";
    ASSERT_EQ(DBUpdater(ws.dir.path(), ws.socket).update(), 0);
    EXPECT_EQ(readFile(target), "root's own");
    char seen[64] = {};
    EXPECT_EQ(std::string(seen, static_cast<size_t>(::pread(held.getFd(), seen, sizeof seen, 0))), planted);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // lstat, because stat would follow a link that was left in place and report its target as a
    // regular file.
    ASSERT_EQ(::lstat(status.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(readFile(status), "running");
  }
}

// The status is replaced, never written in place: a reader that holds the old file and a name it has elsewhere
// keep the old status whole, and nothing is left beside it, not even what a stop between the write and the rename
// left.
TEST(DbUpgradeDriver, TheServiceStatusIsReplacedNeverWrittenInPlace) {
  Workspace ws(1);
  const std::string status = ws.dir.file("service-status");
  const auto held = [](const tolvkit::ScopedFd& reader) {
    // Both constructor arguments are evaluated before the string is built, so pread has filled the
    // buffer by then. Reading at offset 0 leaves the descriptor's position alone, and repeated
    // calls see the file from its start.
    char seen[64] = {};
    return std::string(seen, static_cast<size_t>(::pread(reader.getFd(), seen, sizeof seen, 0)));
  };
  tolvkit::testing::writeFile(ws.dir.file("service-status.open"), "upd");  // a start stopped before its rename
  writeServiceStatus(ws.dir.path(), "updating");
  EXPECT_EQ(readFile(status), "updating");
  // Keeps the file with "updating" open across the next write. Replacement by rename leaves that
  // file intact for the reader, whereas truncating it would not.
  const tolvkit::ScopedFd reader(tolvkit::Path(status), O_RDONLY);
  writeServiceStatus(ws.dir.path(), "running");
  EXPECT_EQ(readFile(status), "running");
  EXPECT_EQ(held(reader), "updating");
  ASSERT_EQ(::mkdir(ws.dir.file("elsewhere").c_str(), 0755), 0);
  // A hard link is a second name for the same file, so an in-place write would change the content
  // under both names. After the replacement this one must still say "running".
  ASSERT_EQ(::link(status.c_str(), ws.dir.file("elsewhere/status").c_str()), 0);
  writeServiceStatus(ws.dir.path(), "update_error");
  EXPECT_EQ(readFile(status), "update_error");
  EXPECT_EQ(readFile(ws.dir.file("elsewhere/status")), "running");
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A new file has one name only. A count of 2 would mean that the status still shares its file
  // with the link.
  EXPECT_EQ(st.st_nlink, 1u);
  for (const auto& entry : std::filesystem::directory_iterator(ws.dir.path())) {
    // rfind with position 0 tests for a prefix. The dot keeps service-status itself out, so only
    // leftover side files match.
    EXPECT_EQ(entry.path().filename().string().rfind("service-status.", 0), std::string::npos) << entry.path();
  }
}

// Runs the steps as a chain, so a value written by one step has to survive the later ones. The
// checks look for a trace of individual steps and then compare the end result with a newly made
// database.
TEST(DbUpgradeDriver, ClimbsFromTheFirstReleaseInOneStart) {
  Workspace ws(1);
  ASSERT_EQ(DBUpdater(ws.dir.path(), ws.socket).update(), 0);
  EXPECT_EQ(readFile(ws.dir.file("service-status")), "running");
  EXPECT_FALSE(std::filesystem::exists(ws.dir.file("temp.sqlite")));
  // The live files must come out readable and writable by their owner alone, with no backup copy
  // left beside them.
  for (const auto& path : {ws.system, ws.log}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
  }
  {
    Db db(ws.system);
    EXPECT_EQ(db.one("SELECT value FROM system_table WHERE key = 'release_version'"), "15");
    // Joins two facts in one value: the leading 1 is the default from step 1, and the name shows
    // that a quote and a percent sign survived the rebuild of the policy table in step 5.
    EXPECT_EQ(db.one("SELECT include_boot_partition || name FROM policy_table"), "1Mac's 100% plan");
    // Step 10 moves ZID to zid and deletes the stop code, so one of the three keys remains.
    EXPECT_EQ(db.column("SELECT key || '=' || value FROM system_table WHERE key IN ('zid', 'ZID', "
                        "'service_stop_code') ORDER BY key"),
              std::vector<std::string>{"zid=eu"});
    EXPECT_EQ(JsonUtils::FromString(db.one("SELECT value FROM system_table WHERE key = 'connection'"))["device_id"],
              Json::Value(42));
    // Step 12 has reset the map to an empty object, and step 13 computes 100 for a map without
    // images and volumes.
    EXPECT_EQ(db.one("SELECT total_progress FROM resume_info_table"), "100.0");
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE name IN ('version_history_table', 'cbt_table')"),
              std::vector<std::string>{});
    for (const std::string& content : db.column("SELECT content FROM snapshot_table")) {
      const Json::Value value = JsonUtils::FromString(content);
      for (const Json::Value& image : value["device_spec"]["images"]) EXPECT_EQ(image["current_reference_count"], 999);
      // FastWriter ends its output with a line feed, which step 14 stores along with the JSON.
      EXPECT_EQ(content.back(), '\n');
    }
    // Step 2 packed the old columns into this JSON. The account name with a quote and %s would
    // break a script that took stored text as SQL or as a format.
    const Json::Value event =
        JsonUtils::FromString(db.one("SELECT context FROM backup_restore_event_table WHERE id = 2"));
    EXPECT_EQ(event["running_task_id"], 102);
    EXPECT_EQ(event["main_account_id"], "acct'%s");
    EXPECT_EQ(event["next_retry_time"], 1700000000);
    EXPECT_EQ(event["trigger_type"], 1);
  }
  TempDir freshDir;
  ASSERT_EQ(SystemDB::initialize(freshDir.file("system-db.sqlite")), 0);
  // SystemDB is used through static functions, so it is shut down before it is initialized again
  // on another file.
  SystemDB::destroy();
  // Opening the climbed file through the regular facade shows that its tables can be read there
  // too, beyond having the right version number.
  ASSERT_EQ(SystemDB::initialize(ws.system), 0);
  std::vector<BackupPolicy> policies;
  EXPECT_EQ(SystemDB::getBackupPolicies(policies), 0);
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].policy_name, "Mac's 100% plan");
  std::string zid;
  EXPECT_EQ(SystemDB::getConfig("zid", zid), 0);
  EXPECT_EQ(zid, "eu");
  SystemDB::destroy();
  // Defaults are left out of the comparison, since columns added by ALTER TABLE carry them, such
  // as the '' of bandwidth.
  EXPECT_EQ(layoutOf(ws.system, false), layoutOf(freshDir.file("system-db.sqlite"), false));
}

// Both live databases at the current release, written by their own facades.
void makeCurrent(Workspace& ws) {
  // Each facade is shut down once it has built its file, so the test starts with neither of them
  // initialized.
  ASSERT_EQ(SystemDB::initialize(ws.system), 0);
  SystemDB::destroy();
  ASSERT_EQ(LogDB::initialize(ws.log), 0);
  LogDB::destroy();
}

// Each case prepares a folder, runs one update and checks the return value, the status file, the
// leftovers and the log. Looking for a line that must be absent catches a run that ends with the
// right result by the wrong path.
TEST(DbUpgradeDriver, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(Workspace&)> prepare;
    int result;
    const char* status;
    // True asks for both files to be byte for byte as before, a missing file counting as empty
    // text.
    bool liveUnchanged;
    std::vector<std::string> logged;
    const char* notLogged;  // a line that would show the driver went further than it should
  };
  // Returns a prepare function that starts from a current pair and changes only the stored
  // version. `value` is captured by copy because the inner lambda outlives the call that makes it.
  const auto setVersion = [](const char* value) {
    return [value](Workspace& ws) {
      makeCurrent(ws);
      Db(ws.system).exec(std::string("UPDATE system_table SET value = '") + value + "' WHERE key = 'release_version'");
    };
  };
  // The log shows -2 for a version mismatch and -3 for an internal error, while update() returns
  // -1 for both. A version equal to or above the target counts as done, so release 16 is left at
  // 16.
  const std::vector<Case> cases = {
      {"no system database, leftover copies",
       [](Workspace& ws) {
         // This is not a SQLite file at all. Getting it back unchanged shows that the log database
         // is left alone when there is no system database.
         tolvkit::testing::writeFile(ws.log, "not touched");
         for (const char* name : {"system-db.sqlite.bak", "system-db.sqlite.bak-wal", "log-db.sqlite.bak-shm"})
           tolvkit::testing::writeFile(ws.dir.file(name), "stale");
       },
       0,
       "running",
       true,
       {},
       "current system version"},
      {"current",
       makeCurrent,
       0,
       "running",
       false,
       {"current system version 15  >= target system version 15, do nothing\n",
        "current log version 1  >= target log version 1, do nothing\n"},
       "Failed"},
      {"version 0",
       setVersion("0"),
       -1,
       "update_error",
       true,
       {"current system version 0 does not match expect version 1\n", "Failed to update agent, -2\n",
        "Failed to upgrade datase: version mismatch\n"},
       "current log version"},
      {"release 14",
       [](Workspace& ws) { makeRelease(14, ws.dir.path()); },
       0,
       "running",
       false,
       {"current system version 14  >= target system version 14, do nothing\n",
        "Successfully upgrade system db from 14 to 15\n"},
       "Failed"},
      {"newer release",
       setVersion("16"),
       0,
       "running",
       false,
       {"current system version 16  >= target system version 15, do nothing\n"},
       "Failed"},
      {"no version row",
       [](Workspace& ws) {
         makeCurrent(ws);
         // The tables stay but the version row is gone. That must fail, unlike a file without
         // tables, which is built as new.
         Db(ws.system).exec("DELETE FROM system_table");
       },
       -1,
       "update_error",
       true,
       {"sqlite3_prepare_v2(SELECT value FROM system_db.system_table WHERE key = 'release_version';)",
        "Failed to get current system version\n", "Failed to update agent, -3\n",
        "Failed to upgrade datase: internal error\n"},
       "does not match"},
      {"missing log database",
       [](Workspace& ws) {
         makeCurrent(ws);
         // The run must succeed all the same, and the check further down finds version 1 in the
         // log database, so the file has been made again.
         std::filesystem::remove(ws.log);
       },
       0,
       "running",
       false,
       {"current log version 1  >= target log version 1, do nothing\n"},
       "Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(0);
    c.prepare(ws);
    // Created after prepare, so the lines searched later come from the update and not from setting
    // up the databases.
    const korvi::testing::LogCapture log(Logger::DEFAULT_NAME, {"updater"});
    const std::string systemBefore = std::filesystem::exists(ws.system) ? readFile(ws.system) : "";
    const std::string logBefore = std::filesystem::exists(ws.log) ? readFile(ws.log) : "";
    EXPECT_EQ(DBUpdater(ws.dir.path(), ws.socket).update(), c.result);
    EXPECT_EQ(readFile(ws.dir.file("service-status")), c.status);
    for (const auto& entry : std::filesystem::directory_iterator(ws.dir.path()))
      EXPECT_EQ(entry.path().string().find(".bak"), std::string::npos) << entry.path();
    if (c.liveUnchanged) {
      EXPECT_EQ(std::filesystem::exists(ws.system) ? readFile(ws.system) : "", systemBefore);
      EXPECT_EQ(std::filesystem::exists(ws.log) ? readFile(ws.log) : "", logBefore);
    } else {
      // The final version differs between cases, 15 or 16, so only the presence of the row is
      // checked. Opening through Db also proves that the file exists.
      EXPECT_NE(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'release_version'"), "<none>");
      EXPECT_EQ(Db(ws.log).one("SELECT value FROM config_table WHERE key = 'release_version'"), "1");
    }
    const std::string lines = log.text();
    for (const std::string& line : c.logged) EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
    EXPECT_EQ(lines.find(c.notLogged), std::string::npos) << lines;
  }
}

// A first start killed or out of space leaves a database file without tables; later starts build it
// as new instead of failing on it for ever.
TEST(DbUpgradeDriver, ADatabaseWithoutTablesIsBuiltAsNew) {
  // SQLite opens a file of zero bytes as a valid database without tables.
  const auto empty = [](const std::string& path) { tolvkit::testing::writeFile(path, ""); };
  // A file with a header and pages but no table left in it.
  const auto noTables = [](const std::string& path) {
    tolvkit::testing::writeFile(path, "");
    // Creating and dropping a table makes SQLite write a real header, so a check on file size
    // alone would take this for a filled database. The WAL mode is recorded in that header and
    // outlasts the connection.
    Db(path).exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); DROP TABLE t;");
  };
  struct Case {
    const char* name;
    std::function<void(Workspace&)> prepare;
  };
  const std::vector<Case> cases = {
      {"empty system database", [&](Workspace& ws) { empty(ws.system); }},
      {"system database without tables", [&](Workspace& ws) { noTables(ws.system); }},
      {"empty log database",
       [&](Workspace& ws) {
         makeCurrent(ws);
         // makeCurrent wrote a complete log database, which has to go before the empty file takes
         // its place. The system database stays current, so the log side is tested alone.
         std::filesystem::remove(ws.log);
         empty(ws.log);
       }},
      {"log database without tables",
       [&](Workspace& ws) {
         makeCurrent(ws);
         std::filesystem::remove(ws.log);
         noTables(ws.log);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(0);
    c.prepare(ws);
    EXPECT_EQ(DBUpdater(ws.dir.path(), ws.socket).update(), 0);
    EXPECT_EQ(readFile(ws.dir.file("service-status")), "running");
    // Initializing both facades first makes the version checks cover a whole start: the update and
    // the opening that follows it.
    ASSERT_EQ(SystemDB::initialize(ws.system), 0);
    SystemDB::destroy();
    ASSERT_EQ(LogDB::initialize(ws.log), 0);
    LogDB::destroy();
    EXPECT_EQ(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'release_version'"), "15");
    EXPECT_EQ(Db(ws.log).one("SELECT value FROM config_table WHERE key = 'release_version'"), "1");
    // The next start finds a current pair.
    EXPECT_EQ(DBUpdater(ws.dir.path(), ws.socket).update(), 0);
  }
}

// A child that commits and dies leaves its side file; the upgrade must carry the committed rows and leave no
// stale side file beside the new database.
TEST(DbUpgradeDriver, CrashLeftSideFilesAreFoldedIn) {
  struct Case {
    const char* name;
    const char* code;
    const char* sideFile;
  };
  // The first child commits its row, but without checkpoints it stays in the -wal file, and the
  // kill prevents the cleanup of a normal close. The second commits "kept", then opens a
  // transaction of 200 rows of 3000 bytes. With a cache of one page this spills into the database
  // file, so the uncommitted changes can be undone only from the journal.
  const Case cases[] = {
      {"committed write-ahead log",
       "import sqlite3,os,signal,sys\n"
       "db=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
       "db.execute('PRAGMA journal_mode=WAL');db.execute('PRAGMA wal_autocheckpoint=0')\n"
       "db.execute(\"INSERT INTO system_table (key,value) VALUES ('crash','kept')\")\n"
       "os.kill(os.getpid(),signal.SIGKILL)\n",
       "-wal"},
      {"hot rollback journal",
       "import sqlite3,os,signal,sys\n"
       "db=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
       "db.execute(\"INSERT INTO system_table (key,value) VALUES ('crash','kept')\")\n"
       "db.execute('PRAGMA cache_size=1');db.execute('BEGIN')\n"
       "db.execute(\"CREATE TABLE filler(x)\")\n"
       "db.execute(\"INSERT INTO filler SELECT randomblob(3000) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
       "SELECT i+1 FROM c WHERE i<200) SELECT i FROM c)\")\n"
       "db.execute(\"UPDATE system_table SET value='lost' WHERE key='crash'\")\n"
       "os.kill(os.getpid(),signal.SIGKILL)\n",
       "-journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(0);
    makeCurrent(ws);
    // Uses call because the child is meant to die from its own signal, so its exit status is no
    // failure.
    tolvkit::process::SubProcess(std::vector<std::string>{"/usr/bin/python3", "-c", c.code, ws.system}).call();
    // Without the side file the case would prove nothing, so the test stops here if the child left
    // none.
    ASSERT_TRUE(std::filesystem::exists(ws.system + c.sideFile));
    ASSERT_EQ(DBUpdater(ws.dir.path(), ws.socket).update(), 0);
    EXPECT_FALSE(std::filesystem::exists(ws.system + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(ws.system + "-journal"));
    Db db(ws.system);
    // "kept" has to come back in both cases: in the first from the log, in the second by undoing
    // the update to "lost". The filler table belongs to the undone transaction and must be gone as
    // well.
    EXPECT_EQ(db.one("SELECT value FROM system_table WHERE key = 'crash'"), "kept");
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE name = 'filler'"), std::vector<std::string>{});
  }
}

// A step with a fixed outcome, counting its runs.
class ScriptedStep : public DBUpdaterStep<14> {
 public:
  // The counter belongs to the test and is reached by pointer, so it can be read after the step
  // has been handed to the framework.
  ScriptedStep(const Workspace& ws, int result, int* runs)
      : DBUpdaterStep<14>(ws.dir.path(), ws.system, ws.log), result_(result), runs_(runs) {}
  int UpdateDB(const std::string&) override {
    ++*runs_;
    return result_;
  }

 private:
  int result_;
  int* runs_;
};

TEST(DbUpgradeFramework, RunsStepsInOrderUntilTheFirstFailure) {
  // A framework without steps has nothing to fail and returns 0.
  EXPECT_EQ(DBUpdaterFramework().DoUpdate(), 0);
  Workspace ws(14);
  int runs[3] = {};
  DBUpdaterFramework framework;
  // The failing step is added first, so a count of 0 for the second shows that the run stopped.
  // The stored version has to stay at 14.
  framework.Add(new ScriptedStep(ws, -3, &runs[0]));
  framework.Add(new ScriptedStep(ws, 0, &runs[1]));
  EXPECT_EQ(framework.DoUpdate(), -3);
  EXPECT_EQ(runs[0], 1);
  EXPECT_EQ(runs[1], 0);
  EXPECT_EQ(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'release_version'"), "14");
  // The counterpart: with a result of 0, Handle itself raises the version from 14 to 15 although
  // UpdateDB did not touch the database.
  EXPECT_EQ(ScriptedStep(ws, 0, &runs[2]).Handle(), 0);
  EXPECT_EQ(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'release_version'"), "15");
}

TEST(DbUpgradeSteps, EventRewriteNeedsEveryOldColumn) {
  Workspace ws(2);
  // The step's SELECT names trigger_event, so it fails before the table is dropped, and the
  // version stays at 2.
  Db(ws.system).exec("ALTER TABLE backup_restore_event_table DROP COLUMN trigger_event");
  EXPECT_EQ(makeStep(2, ws)->Handle(), -3);
  EXPECT_EQ(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'release_version'"), "2");
}

TEST(DbUpgradeSteps, HistoryTableMayBeAbsent) {
  Workspace ws(4);
  // Without IF EXISTS in step 4 this database would fail the step on every start.
  Db(ws.system).exec("DROP TABLE version_history_table");
  EXPECT_EQ(makeStep(4, ws)->Handle(), 0);
}

TEST(DbUpgradeSteps, ConnectionDeviceIdCases) {
  struct Case {
    const char* name;
    const char* sql;
    const char* setting;
  };
  // The empty SQL uses the fixture as it is. Without a connection row the id read is 0, so the
  // setting keeps its old device_id of 0. An array or a missing setting must come out unchanged,
  // and the step still succeeds.
  const Case cases[] = {
      {"copied", "", "{\"device_id\":42,\"name\":\"mac 'one'\"}"},
      {"no connection row", "DELETE FROM connection_table", "{\"device_id\":0,\"name\":\"mac 'one'\"}"},
      {"not an object", "UPDATE system_table SET value = '[1,2]' WHERE key = 'connection'", "[1,2]"},
      {"absent", "DELETE FROM system_table WHERE key = 'connection'", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(3);
    if (*c.sql) Db(ws.system).exec(c.sql);
    EXPECT_EQ(makeStep(3, ws)->Handle(), 0);
    EXPECT_EQ(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'connection'"), c.setting);
  }
}

TEST(DbUpgradeSteps, ZoneSettingCases) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> rows;
  };
  // In SQL the doubled quote stands for one, so the stored value is e'u%s%d. It breaks the step's
  // script if it is joined unescaped or used as a format. In the last case nothing matches, and
  // the step must still succeed.
  const Case cases[] = {
      {"ZID moves", "", {"zid=eu"}},
      {"ZID replaces zid", "INSERT INTO system_table VALUES ('zid', 'us')", {"zid=eu"}},
      {"no ZID", "DELETE FROM system_table WHERE key = 'ZID'", {}},
      {"quote and percent", "UPDATE system_table SET value = 'e''u%s%d' WHERE key = 'ZID'", {"zid=e'u%s%d"}},
      {"neither", "DELETE FROM system_table WHERE key IN ('ZID', 'service_stop_code')", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(10);
    if (*c.sql) Db(ws.system).exec(c.sql);
    EXPECT_EQ(makeStep(10, ws)->Handle(), 0);
    EXPECT_EQ(Db(ws.system).column("SELECT key || '=' || value FROM system_table WHERE key IN ('zid', 'ZID', "
                                   "'service_stop_code') ORDER BY key"),
              c.rows);
  }
}

TEST(DbUpgradeSteps, SocketRemovalCases) {
  for (int n : {9, 11}) {
    // Shape 0 has no socket file, shape 1 an ordinary file, and shape 2 a directory with an entry
    // in it.
    for (int shape = 0; shape < 3; ++shape) {
      SCOPED_TRACE(std::to_string(n) + " shape " + std::to_string(shape));
      Workspace ws(n);
      if (shape == 1) tolvkit::testing::writeFile(ws.socket, "");
      if (shape == 2) {
        std::filesystem::create_directory(ws.socket);
        // The entry is needed because std::remove would delete an empty directory and the step
        // would then succeed.
        tolvkit::testing::writeFile(ws.socket + "/x", "");
      }
      const auto before = layoutOf(ws.system, true);
      EXPECT_EQ(makeStep(n, ws)->Handle(), shape == 2 ? -3 : 0);
      EXPECT_EQ(std::filesystem::exists(ws.socket), shape == 2);
      if (shape == 2) {
        // The step removes the socket before it touches the schema, so after the failure no column
        // may have been added.
        EXPECT_EQ(layoutOf(ws.system, true), before);
      }
    }
  }
}

TEST(DbUpgradeSteps, ProgressRebuildFailsWithoutRollbackWhenTheCopyIsLocked) {
  Workspace ws(13);
  Db other(ws.system);
  // Holds the write lock, so the step's own BEGIN IMMEDIATE fails and the step returns before it
  // has a transaction to roll back.
  other.exec("BEGIN IMMEDIATE");
  sqlite3_busy_timeout(other.get(), 0);
  EXPECT_EQ(makeStep(13, ws)->Handle(), -3);
  // Ends the lock, after which the version must still read 13.
  other.exec("ROLLBACK");
  EXPECT_EQ(Db(ws.system).one("SELECT value FROM system_table WHERE key = 'release_version'"), "13");
}

TEST(DbUpgradeSteps, ReferenceCountRewriteIsAllOrNothing) {
  Workspace ws(14);
  // The trigger makes the update of row 9 fail, while row 5 with its valid content can already
  // have been rewritten in the same transaction. Equal contents afterwards show that the rollback
  // took back such rows too.
  Db(ws.system).exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON snapshot_table WHEN old.id = 9 BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string> before = Db(ws.system).column("SELECT content FROM snapshot_table ORDER BY id");
  EXPECT_EQ(makeStep(14, ws)->Handle(), -3);
  EXPECT_EQ(Db(ws.system).column("SELECT content FROM snapshot_table ORDER BY id"), before);
}

TEST(DbUpgradeSteps, ReferenceCountRewriteSkipsRowsOfAnotherShape) {
  Workspace ws(14);
  // The values stop at different checks of the step: no JSON object, a device_spec that is an
  // array, no images, an image that is a number, and no device_spec at all. They must stay exactly
  // as they are, and the step still succeeds.
  const std::vector<std::string> odd = {"",
                                        "not json",
                                        "[1]",
                                        "{\"device_spec\":[]}",
                                        "{\"device_spec\":{}}",
                                        "{\"device_spec\":{\"images\":[1]}}",
                                        "{\"other\":1}"};
  {
    Db db(ws.system);
    for (size_t i = 0; i < odd.size(); ++i) {
      // %Q adds the surrounding quotes itself, so the empty string is stored as '' and not as
      // NULL. Ids from 100 up keep these rows apart from the fixture's.
      char* sql = sqlite3_mprintf(
          "INSERT INTO snapshot_table (id, main_account_id, status, content) "
          "VALUES (%d, 'a', 's', %Q)",
          static_cast<int>(100 + i), odd[i].c_str());
      db.exec(sql);
      sqlite3_free(sql);
    }
  }
  EXPECT_EQ(makeStep(14, ws)->Handle(), 0);
  EXPECT_EQ(Db(ws.system).column("SELECT content FROM snapshot_table WHERE id >= 100 ORDER BY id"), odd);
  // Row 5 has the expected shape, so it is rewritten although the odd rows are skipped. The count
  // is replaced in one image and added in the other, previous_reference_count is kept, and the
  // members come out sorted.
  EXPECT_EQ(Db(ws.system).one("SELECT content FROM snapshot_table WHERE id = 5"),
            "{\"device_spec\":{\"images\":[{\"current_reference_count\":999,\"previous_reference_count\":1,"
            "\"uuid\":\"a\"},{\"current_reference_count\":999,\"uuid\":\"b\"}]},\"name\":\"it's 50%\"}\n");
}

TEST(DbUpgradeSteps, ResumeProgress) {
  // In the second case -1 is ignored, so 50 alone gives 90 × 0.5 = 45. The fourth spells the
  // marker as an unsigned number and must match the third. In the case that gives 18, the image
  // that is just 3 and the volume "x" are not counted, which leaves 90 × 0.2. A volume list in
  // place of an object counts as no volumes.
  const std::pair<const char*, double> cases[] = {
      {"{}", 100},
      {"{\"a\":{\"offset\":5,\"volume_progress_infos\":{\"v\":50,\"w\":-1}}}", 45},
      {"{\"a\":{\"offset\":-1,\"volume_progress_infos\":{\"v\":100}},"
       "\"b\":{\"offset\":0,\"volume_progress_infos\":{\"v\":20}}}",
       59},
      {"{\"a\":{\"offset\":18446744073709551615,\"volume_progress_infos\":{\"v\":100}},"
       "\"b\":{\"offset\":0,\"volume_progress_infos\":{\"v\":20}}}",
       59},
      {"{\"a\":{\"offset\":-1}}", 100},
      {"{\"a\":{\"offset\":0}}", 90},
      {"not json", 100},
      {"[1,2]", 100},
      {"{\"a\":3,\"b\":{\"offset\":0,\"volume_progress_infos\":{\"v\":\"x\",\"w\":20}}}", 18},
      {"{\"a\":{\"offset\":0,\"volume_progress_infos\":[50]}}", 90},
  };
  for (const auto& [map, expected] : cases) EXPECT_DOUBLE_EQ(calculateResumeProgress(map), expected) << map;
}

TEST(DbUpgradeTimeoutChecker, FiresOncePerAlignedWindow) {
  tolvkit::testing::RecordingTimeSource clock(1700000030);  // 50 s into a UTC minute
  tolvkit::testing::ScopedTimeSource installed(clock);
  TimeoutChecker minute(60);
  // The first check fires at once, although the minute is already 50 seconds old.
  EXPECT_TRUE(minute.check());
  clock.setWallTime({1700000039, 0});
  // This minute runs from 1699999980 to 1700000039, so the checker stays quiet in its last second.
  // Windows follow the clock and are not counted from the first check, which would put the next
  // one at 1700000090.
  EXPECT_FALSE(minute.check());
  clock.setWallTime({1700000040, 0});  // the next minute begins at ...040
  EXPECT_TRUE(minute.check());
  EXPECT_FALSE(minute.check());
  // Makes the next check fire even though the current window has already been used.
  minute.setAsTimeout();
  EXPECT_TRUE(minute.check());
  // This time lies in the previous minute. A checker that waited for a later window would stay
  // silent until the clock caught up.
  clock.setWallTime({1700000000, 0});  // the clock went back
  EXPECT_TRUE(minute.check());
  // With an interval of 0 there is no window to wait for, so two checks at the same instant both
  // fire.
  TimeoutChecker always(0);
  EXPECT_TRUE(always.check());
  EXPECT_TRUE(always.check());
}

}  // namespace
