/*
 * Tests the connection helpers against databases in a temporary folder and the process-wide
 * singletons they act on. For the reset, seedConnectedState() fills both the stored and the
 * in-memory side, clearConnection() runs, and the test compares what is gone with what must stay,
 * partly through a separate SqlitePeer on the same file. Other tests cover storing the held
 * connection, the values loaded at service start, JSON masking and folder listing. The singletons
 * outlive a test, so the fixture resets them before and after each one.
 */
#include <korvi-daemon/helper/connection_control.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/resume_info.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>

namespace {

// Written out here independently of the code under test, so a key dropped from the reset there
// keeps its seeded value and fails the test.
const std::vector<std::string> kEmptiedKeys = {
    "server_next_backup_time", "next_backup_time_offset", "backed_up", "service_stop_code",
    "last_backup_time",        "last_backup_status",      "auth_fork", "mass_deploy"};
// Settings that a reset must leave alone. The values differ from one another, so one stored under
// a wrong key would show. main_account_id is among them although the connection record has a field
// of that name.
const std::map<std::string, std::string> kKeptSettings = {{"id", "token-1"},
                                                          {"zid", "eu"},
                                                          {"cache_volume_uuid", "CACHE-UUID"},
                                                          {"last_boot_time", "1700"},
                                                          {"main_account_id", "7"},
                                                          {"abnormally_exit_times", "2"}};

class ConnectionControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(systemDbPath_), 0);
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(logDbPath_), 0);
    ClientLogService::getInstance().setInsertLogDBFn(&LogDB::insertLog);
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
    // A connection may still be held from an earlier test; the test without a connection relies on
    // starting with none.
    ConnectionManager::getInstance()->clearConnectionInfo();
  }
  void TearDown() override {
    // Comes first because it still writes to the system database and to the settings store, which
    // are taken away below.
    clearConnection();
    Helper::DedupKeyStore::getInstance().renewStore();
    ClientLogService::getInstance().setInsertLogDBFn({});
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    LogDB::destroy();
    SystemDB::destroy();
  }

  // The e-mail and device_id are compared after a round trip through the database; backup_role
  // starts at 2 so that a later change to 5 can be seen.
  static ConnectionInfo sampleConnection() {
    ConnectionInfo info;
    info.device_id = 42;
    info.token = "agent-token";
    info.username = "ana";
    info.main_account_id = "7";
    info.account_type = "business";
    info.email = "ana@example.com";
    info.backup_role = 2;
    return info;
  }

  // Everything a connected, backed-up daemon has stored and holds.
  void seedConnectedState() {
    // Set in memory as well as stored as a row, because a reset has to clear both.
    ConnectionManager::getInstance()->setConnectionInfo(sampleConnection(), {});
    ASSERT_EQ(SystemDB::addConnection(sampleConnection(), {}), 0);
    BackupPolicy policy;
    policy.policy_id = 3;
    policy.policy_name = "daily";
    ASSERT_EQ(SystemDB::updateBackupPolicies({policy}), 0);
    ResumeInfo resume;
    resume.running_task_id = 9;
    ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);
    // The seeded value is not empty, so a key that the reset misses can be told from one that it
    // emptied.
    for (const std::string& key : kEmptiedKeys) ASSERT_EQ(Cache::KVService::getInstance().set(key, "1"), 0);
    for (const auto& [key, value] : kKeptSettings) ASSERT_EQ(Cache::KVService::getInstance().set(key, value), 0);
    korvi::testing::SqlitePeer peer(systemDbPath_);
    // Each of these tables gets one row in plain SQL, so a later count of "0" means cleared and
    // "1" means kept. Of the five, only the event table is expected to be cleared.
    peer.exec("INSERT INTO backup_restore_event_table (id, context) VALUES (1, '{}')");
    peer.exec("INSERT INTO snapshot_table (main_account_id, status) VALUES ('7', 'done')");
    peer.exec(
        "INSERT INTO device_table (mac_address, bios_uuid, disk_uuid, device_name, ip_address, agent_version,"
        " os_version) VALUES ('m', 'b', 'd', 'n', 'i', 'a', 'o')");
    peer.exec("INSERT INTO mac_cache_file_table (snapshot_id, folder, file_path, md5) VALUES (1, 'f', 'p', 'x')");
    peer.exec(
        "INSERT INTO dynamic_cache_table (version_uuid, image_uuid, image_seq, content) VALUES"
        " ('v', 'i', 's', '{}')");
    AsyncEvent event;
    event.type = "long_poll";
    AsyncEventList::getInstance().addEvent(event);
    // This flag and the scope flag below are set to true, the opposite of what a reset leaves, so
    // a step missing from clearConnection() would show.
    BackupDataManager::getInstance().setBackedUp(true);
    BackupDataManager::getInstance().setToken("agent-token");
    Korvi::APIService::getInstance()->setScopeAPI(true);
  }

  // The count comes back as text, hence the comparisons with "0" and "1". The name is joined into
  // the SQL unescaped, so it has to be a plain table name.
  std::string count(const std::string& table) {
    korvi::testing::SqlitePeer peer(systemDbPath_);
    return peer.rows("SELECT count(*) FROM " + table).at(0);
  }

  // Copied from the list into a vector so that tests can pick a record by index.
  std::vector<LogData> localLogs() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    return {logs.begin(), logs.end()};
  }

  // Declared before the two paths, whose initializers call dir_.file().
  tolvkit::testing::TempDir dir_;
  std::string systemDbPath_ = dir_.file("system-db.sqlite");
  std::string logDbPath_ = dir_.file("log-db.sqlite");
};

TEST_F(ConnectionControlTest, ResetEmptiesAccountStateAndKeepsTheMacsOwn) {
  seedConnectedState();
  // Holding the old store keeps it alive, so the new one cannot be given the same address and the
  // comparison at the end means what it says.
  const std::shared_ptr<DedupEngine::CryptoKeyStore> oldKeys = Helper::DedupKeyStore::getInstance().getStore();

  // Started after the seeding, so only messages from the two resets are searched. The error
  // messages of clearSystemDB() all begin with "Failed".
  korvi::testing::LogCapture log;
  clearConnection();
  clearConnection();  // a second reset changes nothing and logs no error
  EXPECT_EQ(log.text().find("Failed"), std::string::npos) << log.text();

  for (const char* table : {"connection_table", "policy_table", "resume_info_table", "backup_restore_event_table"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
  for (const char* table : {"snapshot_table", "device_table", "mac_cache_file_table", "dynamic_cache_table"}) {
    EXPECT_EQ(count(table), "1") << table;
  }
  korvi::testing::SqlitePeer peer(systemDbPath_);
  for (const std::string& key : kEmptiedKeys) {
    // Read with SQL to see the row itself: an emptied setting gives one row holding "", whereas a
    // deleted one would give no rows at all.
    EXPECT_EQ(peer.rows("SELECT value FROM system_table WHERE key = '" + key + "'"), std::vector<std::string>{""})
        << key;
  }
  for (const auto& [key, value] : kKeptSettings) {
    std::string stored;
    EXPECT_EQ(Cache::KVService::getInstance().get(key, stored), 0);
    EXPECT_EQ(stored, value) << key;
  }

  ConnectionInfo info;
  Korvi::Http::ProxyInfo proxy;
  // -1 is how the manager reports that it holds no connection, the same result that makes
  // UpdateConnection() refuse to store.
  EXPECT_EQ(ConnectionManager::getInstance()->getConnectionInfo(info, proxy), -1);
  AsyncEvent next;
  EXPECT_FALSE(AsyncEventList::getInstance().getNextEvent(next));
  EXPECT_FALSE(BackupDataManager::getInstance().isBackedUp());
  EXPECT_FALSE(Korvi::APIService::getInstance()->scopeAPI());
  // Checked for null separately, since a missing store would also differ from the old one and pass
  // the next line.
  EXPECT_NE(Helper::DedupKeyStore::getInstance().getStore(), nullptr);
  EXPECT_NE(Helper::DedupKeyStore::getInstance().getStore(), oldKeys);
}

TEST_F(ConnectionControlTest, UpdateConnectionStoresTheHeldRecordAndLogsOnlyANewSignIn) {
  ConnectionManager::getInstance()->setConnectionInfo(sampleConnection(), {});
  ASSERT_EQ(UpdateConnection(true), 0);
  ConnectionInfo stored;
  Korvi::Http::ProxyInfo proxy;
  ASSERT_EQ(SystemDB::getConnection(stored, proxy), 0);
  EXPECT_EQ(stored.email, "ana@example.com");
  EXPECT_EQ(stored.device_id, 42u);
  std::vector<LogData> logs = localLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].type, Korvi::LOG_ACCOUNT_SIGNED_IN);
  // The exact text is compared, which also shows that the e-mail is the only field logged and the
  // token is not among them.
  EXPECT_EQ(Helper::toJsonString(logs[0].event), R"({"email":"ana@example.com"})");

  ConnectionInfo changed = sampleConnection();
  changed.backup_role = 5;
  // The change has to be put into the manager first, because UpdateConnection() takes no record
  // and stores the one held there.
  ConnectionManager::getInstance()->setConnectionInfo(changed, {});
  ASSERT_EQ(UpdateConnection(false), 0);
  ASSERT_EQ(SystemDB::getConnection(stored, proxy), 0);
  EXPECT_EQ(stored.backup_role, 5);
  // Still the one record from the sign-in: with `add` false the function returns without logging
  // an activity.
  EXPECT_EQ(localLogs().size(), 1u);
}

TEST_F(ConnectionControlTest, UpdateConnectionFailsWithoutRecordingWhenTheWriteOrTheConnectionIsMissing) {
  EXPECT_EQ(UpdateConnection(true), -1);  // nothing held
  ConnectionManager::getInstance()->setConnectionInfo(sampleConnection(), {});
  // Makes the writes fail while a connection is held. The log database stays open, so the check
  // below can still show that no sign-in was recorded.
  SystemDB::destroy();
  for (const bool add : {true, false}) {
    // Created anew for each pass, so the message of the first branch cannot satisfy the check of
    // the second.
    korvi::testing::LogCapture log;
    EXPECT_EQ(UpdateConnection(add), -1);
    EXPECT_TRUE(log.contains(add ? "Failed to add connection" : "Failed to update connection")) << log.text();
  }
  EXPECT_TRUE(localLogs().empty());
  // Opened again for TearDown(), whose clearConnection() writes to this database.
  ASSERT_EQ(SystemDB::initialize(systemDbPath_), 0);
}

// Only getUuid() matters to the test, since LoadServiceStartConfig() asks the device for nothing
// else.
struct FixedDeviceInfo : DeviceInfo {
  std::string getUuid() const override { return "C02XK0ABJG5H"; }
  std::vector<std::string> getMAC() const override { return {}; }
  std::string getOsVersion() const override { return "14.1-x64-arm"; }
  std::string getOsDistro() const override { return "macOS"; }
  bool isArm() const override { return true; }
};

TEST_F(ConnectionControlTest, StartConfigReadsBackedUpAndTheSerialNumber) {
  FixedDeviceInfo device;
  DeviceInfo* previous = DeviceInfo::install(&device);
  // The false case comes second, so it also shows that a flag already set to true is turned back.
  for (const auto& [stored, backedUp] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"", false}}) {
    ASSERT_EQ(Cache::KVService::getInstance().set("backed_up", stored), 0);
    LoadServiceStartConfig();
    EXPECT_EQ(BackupDataManager::getInstance().isBackedUp(), backedUp) << stored;
    EXPECT_EQ(BackupDataManager::getInstance().getDeviceUuid(), "C02XK0ABJG5H");
  }
  // `device` lives on this function's stack, so the earlier pointer is put back before it goes out
  // of scope.
  DeviceInfo::install(previous);
  BackupDataManager::getInstance().setDeviceUuid("");
}

TEST(JsonDebugStringTest, MasksTopLevelSecretsOfACopy) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // In turn: both secrets, with keys printed in sorted order; an empty password, which is masked
  // all the same; a nested one, which is left as it is; and an array, where "password" is an
  // element and not a member.
  const std::vector<Case> cases = {
      {R"({"user":"ana","password":"hunter2","otp":"123456"})",
       R"({"otp":"******","password":"********","user":"ana"})"},
      {R"({"password":""})", R"({"password":"********"})"},
      {R"({"user":"ana","nested":{"password":"x"}})", R"({"nested":{"password":"x"},"user":"ana"})"},
      {R"([1,"password"])", R"([1,"password"])"},
  };
  for (const Case& c : cases) {
    const Json::Value value = Helper::fromJsonString(c.input);
    const std::string before = Helper::toJsonString(value);
    EXPECT_EQ(jsonDebugString(value), c.expected) << c.input;
    // The argument must read the same after the call, because the masking is done on a copy.
    EXPECT_EQ(Helper::toJsonString(value), before);
  }
}

TEST(ListFolderTest, ListsEntriesWithPathsAndDirectoryFlags) {
  tolvkit::testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  tolvkit::testing::writeFile(dir.file("plain.txt"), "x");
  // The link points to a plain file, yet both listings below expect it as "dir": the type of its
  // target is not looked at.
  ASSERT_EQ(symlink(dir.file("plain.txt").c_str(), dir.file("link").c_str()), 0);

  // readdir() promises no order, so the entries go into a map keyed by name, and the comparisons
  // do not depend on the order they came in.
  auto byName = [](const Json::Value& out) {
    std::map<std::string, std::string> entries;
    for (const Json::Value& item : out) {
      entries[item["name"].asString()] = item["path"].asString() + (item["is_dir"].asBool() ? " dir" : " file");
    }
    return entries;
  };
  Json::Value all(Json::arrayValue);
  ASSERT_EQ(listFolder(dir.path(), false, all), 0);
  EXPECT_EQ(byName(all), (std::map<std::string, std::string>{{"sub", dir.file("sub") + " dir"},
                                                             {"plain.txt", dir.file("plain.txt") + " file"},
                                                             {"link", dir.file("link") + " dir"}}));
  // The same folder with directoriesOnly set: plain.txt drops out, while the link stays.
  Json::Value dirs(Json::arrayValue);
  ASSERT_EQ(listFolder(dir.path(), true, dirs), 0);
  EXPECT_EQ(byName(dirs), (std::map<std::string, std::string>{{"sub", dir.file("sub") + " dir"},
                                                              {"link", dir.file("link") + " dir"}}));

  Json::Value root(Json::arrayValue);
  ASSERT_EQ(listFolder("/", true, root), 0);
  // Without this, an empty listing would let the loop below pass without checking anything.
  ASSERT_FALSE(root.empty());
  // "/" already ends in a slash, so each path has to be exactly one slash followed by the name.
  for (const Json::Value& item : root) EXPECT_EQ(item["path"].asString(), "/" + item["name"].asString());

  Json::Value missing(Json::arrayValue);
  EXPECT_EQ(listFolder(dir.file("absent"), false, missing), -1);
  // A folder that cannot be opened adds nothing to the output, so the caller's array is still
  // empty.
  EXPECT_TRUE(missing.empty());
}

}  // namespace
