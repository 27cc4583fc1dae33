#include <korvi-daemon/mac-utils/permissions.h>

#include <algorithm>
#include <cctype>

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <tolvkit/log/log.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>

namespace {

constexpr const char* kTccDatabase = "/Library/Application Support/com.apple.TCC/TCC.db";
constexpr const char* kFullDiskAccessService = "kTCCServiceSystemPolicyAllFiles";
constexpr int kAllowed = 2;
constexpr int kFirstMacVersionAskingForAccess = 13;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Runs an account tool once, without time-out; logs a non-zero exit.
CmdResult runAccountTool(const Command& command) {
  Executor executor;
  CmdResult r = executor.executeCmd(command, 1, 0, true, true);
  if (r.exitCode != 0) {
    TOLV_LOG_ERROR("'%s' failed with %d, detail '%s'", command.text().c_str(), r.exitCode, r.output.c_str());
  }
  return r;
}

// A macOS short name: letters, digits, "_", "." and "-", never first "-" (a tool would read it as an
// option). Anything else cannot name an account and is refused before a tool sees it.
bool isAccountName(const std::string& user) {
  if (user.empty() || user.front() == '-') return false;
  return std::all_of(user.begin(), user.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-'; });
}

}  // namespace

bool checkFullDiskAccess() {
  TOLV_LOG_INFO("checking for full disk access...");
  const std::string path = Platform::systemPath(kTccDatabase);
  if (::access(path.c_str(), F_OK) != 0) {
    TOLV_LOG_ERROR("WTF cannot access file '%s'", path.c_str());
    return true;
  }
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    TOLV_LOG_INFO("fopen fail with errno %d", errno);
    return false;
  }
  std::fclose(file);
  return serviceHasPermission(path, kFullDiskAccessService);
}

bool serviceHasPermission(const std::string& databasePath, const std::string& service) {
  const std::string bundleId = Paths::getInstance().getExtendedPath("korvibackup_bundle_id");
  sqlite3* opened = nullptr;
  const int openCode = sqlite3_open_v2(databasePath.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(opened);
  if (openCode != SQLITE_OK) {
    TOLV_LOG_ERROR("Failed to open database at '%s'. [%d] %s\n", databasePath.c_str(), openCode,
                   opened != nullptr ? sqlite3_errmsg(opened) : sqlite3_errstr(openCode));
    return false;
  }
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), "SELECT auth_value from access WHERE service = ? and client = ?;", -1,
                              &prepared, nullptr);
  std::unique_ptr<sqlite3_stmt, SqliteCloser> statement(prepared);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("getDeviceInfo: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db.get()), rc);
    return false;
  }
  sqlite3_bind_text(statement.get(), 1, service.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement.get(), 2, bundleId.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) {
    const int value = sqlite3_column_int(statement.get(), 0);
    if (value == kAllowed) return true;
    TOLV_LOG_INFO("get permission val %d, not allowed(2), bundle_id %s", value, bundleId.c_str());
    return false;
  }
  if (rc == SQLITE_DONE) {
    TOLV_LOG_INFO("no service record '%s', no full disk access", bundleId.c_str());
    return false;
  }
  TOLV_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db.get()));
  return false;
}

bool needAllowFullDiskAccess() {
  // Before start-up has read the facts the version is empty, and an unknown version never asks.
  const std::string version = DeviceInfo::getInstance()->getOsVersion();
  const int major = std::atoi(version.substr(0, version.find('.')).c_str());
  if (major < kFirstMacVersionAskingForAccess) return false;
  if (checkFullDiskAccess()) return false;
  TOLV_LOG_INFO("volume backup need full disk access!!");
  return true;
}

int checkAdminUser(const std::string& user) {
  if (!isAccountName(user)) {
    TOLV_LOG_ERROR("User (%s) is not existed\n", user.c_str());
    return -2;
  }
  // The name travels as one argument: no shell ever reads it.
  const CmdResult r = runAccountTool(Command::program(
      {Platform::systemPath("/usr/sbin/dseditgroup"), "-q", "-o", "checkmember", "-m", user, "admin"}));
  switch (r.exitCode) {
    case 0: return 0;
    case 64: TOLV_LOG_ERROR("User (%s) is not existed\n", user.c_str()); return -2;
    case 67: TOLV_LOG_ERROR("User (%s) is not in admin group\n", user.c_str()); return -3;
    default: TOLV_LOG_ERROR("Unrecognized output: %s\n", r.output.c_str()); return -1;
  }
}

bool checkFileVault(const std::string& user) {
  if (!isAccountName(user)) return false;
  const CmdResult r = runAccountTool(Command::program({Platform::systemPath("/usr/bin/fdesetup"), "list"}));
  if (r.exitCode != 0) return false;
  for (const std::string& line : AgentBackup::split(r.output, "\n")) {
    TOLV_LOG_INFO("line: %s\n", line.c_str());
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line.compare(0, comma, user) == 0) {
      TOLV_LOG_INFO("Login user (%s) is in file vault user list\n", user.c_str());
      return true;
    }
  }
  return false;
}
