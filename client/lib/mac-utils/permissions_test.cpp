// Full Disk Access from a real privacy database at its mapped path, and the account checks
// against the stand-in world's dseditgroup and fdesetup.
#include <korvi-daemon/mac-utils/permissions.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/testing/fixed_device_info.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

constexpr const char* kTccAt = "/Library/Application Support/com.apple.TCC/TCC.db";
constexpr const char* kAllFiles = "kTCCServiceSystemPolicyAllFiles";

struct TccRow {
  std::string service;
  std::string client;
  int authValue;
};

// A platform root whose privacy database the test writes; the daemon's paths installed.
class PrivacyDatabase {
 public:
  PrivacyDatabase() : root_("KORVI_PLATFORM_ROOT", dir_.path()) {
    Paths::getInstance().initialize(new PathsImpl());
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  }

  std::string path() const { return Platform::systemPath(kTccAt); }
  std::string bundleId() const { return Paths::getInstance().getExtendedPath(PathsImpl::kBundleId); }

  void write(const std::vector<TccRow>& rows) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE access (service TEXT, client TEXT, auth_value INTEGER);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    for (const TccRow& row : rows) {
      char* sql = sqlite3_mprintf("INSERT INTO access VALUES (%Q, %Q, %d);", row.service.c_str(), row.client.c_str(),
                                  row.authValue);
      EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_free(sql);
    }
    sqlite3_close(db);
  }

 private:
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv root_;
};

TEST(PermissionsTest, FullDiskAccessIsTheAppsRowInThePrivacyDatabase) {
  PrivacyDatabase tcc;
  const std::string app = tcc.bundleId();
  ASSERT_FALSE(app.empty());
  struct Case {
    const char* name;
    std::vector<TccRow> rows;
    bool expected;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"allowed", {{kAllFiles, app, 2}}, true, "checking for full disk access..."},
      {"denied", {{kAllFiles, app, 0}}, false, "get permission val 0, not allowed(2), bundle_id " + app},
      {"another app allowed",
       {{kAllFiles, "com.example.other", 2}},
       false,
       "no service record '" + app + "', no full disk access"},
      {"another service allowed", {{"kTCCServiceCamera", app, 2}}, false, "no service record '" + app + "'"},
      {"first row counts", {{kAllFiles, app, 2}, {kAllFiles, app, 0}}, true, "checking for full disk access..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tcc.path());
    tcc.write(c.rows);
    korvi::testing::LogCapture log;
    EXPECT_EQ(checkFullDiskAccess(), c.expected);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

TEST(PermissionsTest, DatabaseThatCannotBeReadMeansNoAccessAndAMissingOneMeansNothingToCheck) {
  PrivacyDatabase tcc;
  {
    korvi::testing::LogCapture log;
    EXPECT_TRUE(checkFullDiskAccess());
    EXPECT_TRUE(log.contains("WTF cannot access file '" + tcc.path() + "'")) << log.text();
  }
  tolvkit::testing::writeFile(tcc.path(), "not a database, only bytes that look like nothing SQLite knows");
  {
    korvi::testing::LogCapture log;
    EXPECT_FALSE(checkFullDiskAccess());
    EXPECT_TRUE(log.contains("getDeviceInfo: sqlite3_prepare_v2: file is not a database (26)")) << log.text();
  }
  if (::geteuid() != 0) {  // root reads whatever the mode says
    std::filesystem::remove(tcc.path());
    tcc.write({{kAllFiles, tcc.bundleId(), 2}});
    std::filesystem::permissions(tcc.path(), std::filesystem::perms::none);
    korvi::testing::LogCapture log;
    EXPECT_FALSE(checkFullDiskAccess());
    EXPECT_TRUE(log.contains("fopen fail with errno 13")) << log.text();
  }
}

TEST(PermissionsTest, ServiceAndAppAreValuesOfTheQueryNeverItsText) {
  PrivacyDatabase tcc;
  tcc.write({{"kTCCServiceCamera", tcc.bundleId(), 2}});
  EXPECT_TRUE(serviceHasPermission(tcc.path(), "kTCCServiceCamera"));
  // Pasted into the statement, this service name would select the camera row.
  EXPECT_FALSE(serviceHasPermission(tcc.path(), "x' or service = 'kTCCServiceCamera"));
  korvi::testing::LogCapture log;
  EXPECT_FALSE(serviceHasPermission(tcc.path() + ".missing/TCC.db", kAllFiles));
  EXPECT_TRUE(log.contains("Failed to open database at '" + tcc.path() + ".missing/TCC.db'. [14] ")) << log.text();
}

TEST(PermissionsTest, OnlyMacOs13AndLaterAskForFullDiskAccess) {
  PrivacyDatabase tcc;
  tolvkit::testing::writeFile(tcc.path(), "unreadable as a database");
  struct Case {
    const char* version;
    bool expected;
    bool checked;
  };
  for (const Case& c : {Case{"12.7", false, false}, Case{"13.0", true, true}, Case{"14.2.1", true, true},
                        Case{"", false, false}, Case{"beta", false, false}}) {
    SCOPED_TRACE(c.version);
    korvi::testing::FixedDeviceInfo device(c.version);
    korvi::testing::LogCapture log;
    EXPECT_EQ(needAllowFullDiskAccess(), c.expected);
    EXPECT_EQ(log.contains("checking for full disk access..."), c.checked) << log.text();
    EXPECT_EQ(log.contains("volume backup need full disk access!!"), c.expected) << log.text();
  }
  std::filesystem::remove(tcc.path());
  tcc.write({{kAllFiles, tcc.bundleId(), 2}});
  korvi::testing::FixedDeviceInfo device("13.0");
  EXPECT_FALSE(needAllowFullDiskAccess());
}

TEST(PermissionsTest, AdminMembershipFromTheToolsExitCode) {
  tolvkit::testing::RecordingTimeSource clock;  // a failed try's pause passes at once
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::MacosStandin mac;
  EXPECT_EQ(checkAdminUser("alice"), 0);
  EXPECT_EQ(checkAdminUser("bob"), -3);
  EXPECT_EQ(checkAdminUser("nobody"), -2);
  const std::vector<tolvkit::testing::MacosStandin::Call> calls = mac.calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[2].argv,
            (std::vector<std::string>{"dseditgroup", "-q", "-o", "checkmember", "-m", "nobody", "admin"}));
  // What cannot be an account name (a shell's or a tool's syntax) is refused before any tool runs.
  korvi::testing::LogCapture log;
  for (const std::string& name : {std::string("alice admin; true #"), std::string("a'; touch x #"), std::string("-q"),
                                  std::string("$(id)"), std::string()}) {
    EXPECT_EQ(checkAdminUser(name), -2) << name;
    EXPECT_FALSE(checkFileVault(name)) << name;
  }
  EXPECT_TRUE(log.contains("User (alice admin; true #) is not existed")) << log.text();
  EXPECT_EQ(mac.calls().size(), 3U);

  mac.addFault("dseditgroup", {}, 5, "eDSAuthFailed\n");
  EXPECT_EQ(checkAdminUser("alice"), -1);
  EXPECT_TRUE(log.contains("Unrecognized output: eDSAuthFailed")) << log.text();
}

TEST(PermissionsTest, FileVaultUserIsAWholeNameBeforeTheComma) {
  tolvkit::testing::RecordingTimeSource clock;  // a failed try's pause passes at once
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::MacosStandin mac;
  korvi::testing::LogCapture log;
  EXPECT_TRUE(checkFileVault("bob"));
  EXPECT_TRUE(log.contains("Login user (bob) is in file vault user list")) << log.text();
  EXPECT_FALSE(checkFileVault("bo"));
  EXPECT_FALSE(checkFileVault("carol"));  // an account, but not a FileVault user
  EXPECT_FALSE(checkFileVault(""));

  mac.addFault("fdesetup", {"list"}, 1, "bob,9B2D3F5A\n");
  EXPECT_FALSE(checkFileVault("bob"));
  EXPECT_TRUE(log.contains("failed with 1, detail 'bob,9B2D3F5A")) << log.text();
}

}  // namespace
