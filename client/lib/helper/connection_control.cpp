/*
 * Carries the account's connection from ConnectionManager to the system database, resets the
 * daemon's state when that connection ends, and loads two values at service start.
 * UpdateConnection() writes what ConnectionManager holds at that moment, while clearConnection()
 * empties the stored data first and then the singletons in memory. The JSON masking and the folder
 * listing share no state with the rest.
 */
#include <korvi-daemon/helper/connection_control.h>

#include <dirent.h>
#include <sys/stat.h>

#include <json/value.h>

#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/log/log.h>

namespace {

// The per-account settings a reset empties; the rows stay and an empty value reads as absent.
const char* const kResetSettings[] = {
    "server_next_backup_time", "next_backup_time_offset", "backed_up", "service_stop_code",
    "last_backup_time",        "last_backup_status",      "auth_fork", "mass_deploy"};

// Goes on after a failed step, so one error does not keep the remaining data from being cleared;
// the result is -1 if any step failed.
int clearSystemDB() {
  int result = 0;
  if (SystemDB::removeConnection() != 0) {
    TOLV_LOG_ERROR("Failed to remove connection");
    result = -1;
  }
  if (SystemDB::removeBackupPolicies() != 0) {
    TOLV_LOG_ERROR("Failed to clear tasks");
    result = -1;
  }
  if (SystemDB::removeAllResumeInfo() != 0) {
    TOLV_LOG_ERROR("Failed to clear resume info");
    result = -1;
  }
  for (const char* key : kResetSettings) {
    if (Cache::KVService::getInstance().set(key, "") < 0) {
      TOLV_LOG_ERROR("Failed to clear config [%s]", key);
      result = -1;
    }
  }
  return result;
}

}  // namespace

int UpdateConnection(bool add) {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  // Callers store the connection just before; writing a default record in its place would hide
  // the fault.
  if (ConnectionManager::getInstance()->getConnectionInfo(connection, proxy) != 0) {
    TOLV_LOG_ERROR("No connection held to store");
    return -1;
  }
  if (add) {
    if (SystemDB::addConnection(connection, proxy) < 0) {
      TOLV_LOG_ERROR("Failed to add connection");
      return -1;
    }
    // Reached only once the row is stored, so a sign-in that could not be saved leaves no activity
    // record.
    Json::Value body(Json::objectValue);
    body["email"] = connection.email;
    ClientLogService::getInstance().insertActivityLog(Korvi::LOG_ACCOUNT_SIGNED_IN, body, false, true);
    return 0;
  }
  if (SystemDB::updateConnection(connection, proxy) < 0) {
    TOLV_LOG_ERROR("Failed to update connection");
    return -1;
  }
  return 0;
}

int clearConnection() {
  // Kept until the end: a database failure is reported to the caller but does not stop the state
  // in memory from being cleared.
  const int stored = clearSystemDB();
  BackupDataManager::getInstance().clearStatusData();
  ConnectionManager::getInstance()->clearConnectionInfo();
  GlobalStream::getInstance().teardown();
  AsyncEventList::getInstance().clearAllEvents();
  BackupRestoreEventList::getInstance().clearAllEvents();
  Helper::DedupKeyStore::getInstance().renewStore();
  Korvi::APIService::getInstance()->setScopeAPI(false);
  return stored;
}

void LoadServiceStartConfig() {
  std::string backedUp;
  Cache::KVService::getInstance().get(Cache::KVService::KEY_BACKED_UP, backedUp);
  // Any non-empty text counts as backed up, so the "" written by clearSystemDB() reads as false.
  BackupDataManager::getInstance().setBackedUp(!backedUp.empty());
  const DeviceInfo* device = DeviceInfo::getInstance();
  if (device == nullptr) TOLV_LOG_WARN("No device information collected");
  BackupDataManager::getInstance().setDeviceUuid(device != nullptr ? device->getUuid() : std::string());
}

std::string jsonDebugString(const Json::Value& value) {
  // isObject() is asked first because isMember() does not accept an array. Only top-level members
  // are looked at.
  if (!value.isObject() || (!value.isMember("password") && !value.isMember("otp"))) {
    return Helper::toJsonString(value);
  }
  // Masks a copy, so the caller's value keeps its secrets. The masks have a fixed length and do
  // not show how long the secret was.
  Json::Value masked = value;
  if (masked.isMember("password")) masked["password"] = "********";
  if (masked.isMember("otp")) masked["otp"] = "******";
  return Helper::toJsonString(masked);
}

// Appends to `out`, which must be an array or null, and leaves it untouched when the folder cannot
// be opened.
int listFolder(const std::string& path, bool directoriesOnly, Json::Value& out) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    TOLV_LOG_ERROR("opendir failed");
    return -1;
  }
  // Avoids a double slash at the root: "/" and "tmp" give "/tmp", not "//tmp".
  const std::string prefix = path == "/" ? path : path + "/";
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A link counts as a directory whatever it points to, so one to a plain file also passes
    // directoriesOnly.
    bool isDir = entry->d_type == DT_DIR || entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type to a stat of the entry itself.
      struct stat info {};
      // lstat() does not follow a link, which keeps the answer the same as for DT_LNK. An entry
      // that cannot be examined counts as a file.
      isDir = lstat((prefix + name).c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode));
    }
    if (directoriesOnly && !isDir) continue;
    Json::Value item(Json::objectValue);
    item["name"] = name;
    item["path"] = prefix + name;
    item["is_dir"] = isDir;
    out.append(item);
  }
  closedir(dir);
  return 0;
}
