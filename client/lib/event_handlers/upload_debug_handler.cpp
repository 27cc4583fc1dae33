#include <korvi-daemon/event_handlers/upload_debug_handler.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include <tolvkit/log/log.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>
#include <tolvkit/transfer_agent/swift_info.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/request_access.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/user_log_folder.h>
#include <korvi-daemon/utility/zipper.h>

namespace {

constexpr int kMaxSwiftFetches = 10;
constexpr int kUploadAttempts = 10;

// The system database's secrets, blanked in the bundle's copy: the access token and private key
// settings, the agent token and the scrambled proxy password.
constexpr char kScrubSystemDb[] =
    "UPDATE system_table SET value = '' WHERE key IN ('id', 'private_key');"
    "UPDATE connection_table SET token = '',"
    " proxy_info = CASE WHEN json_valid(proxy_info) THEN json_set(proxy_info, '$.password', '') ELSE '' END;";

void runLogged(const std::string& key, const std::vector<std::string>& args = {}) {
  Executor executor;
  executor.executeCmd(CommandTemplate::getInstance().getFilledCommand(key, args), 1, 0, true, false);
}

void getBootSecurityLevel() {
  if (DeviceInfo::getInstance()->isArm()) runLogged("get-boot-security-level");
}

void getDirSize() {
  std::string volume;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_ID, volume) != 0) {
    TOLV_LOG_ERROR("cannot get cache volume in db\n");
    return;
  }
  if (volume.empty()) {
    TOLV_LOG_INFO("cache volume not exist, maybe not backup yet or new login\n");
    return;
  }
  std::string mountPath;
  if (CmdRunner().getMountPathAndMount(volume, mountPath) != 0) {
    TOLV_LOG_WARN("cache volume '%s' cannot be mount, no mount path\n", volume.c_str());
    return;
  }
  runLogged("get-folder-use-size", {mountPath});
  runLogged("get-volume-use-size", {mountPath});
  runLogged("get-folder-use-size", {Paths::getInstance().getWorkingSpacePath()});
}

// What the files of one user add to the bundle, which root reads, packs and sends: a user makes files of any
// size (a sparse one costs nothing to make) and any number of them. The user's files that go in are counted
// and their sizes added up as the archive judges them.
class UserShare {
 public:
  explicit UserShare(uid_t uid) : uid_(uid) {}

  uid_t uid() const { return uid_; }
  // The entry name of the user's file `name`: below the user's own folder, never at a name of root's.
  std::string entryName(const std::string& name) const { return "users/" + std::to_string(uid_) + "/" + name; }
  // Whether one more of the user's files may be listed.
  bool list() {
    if (listed_ == UploadDebugHandler::kUserFilesMax) return false;
    ++listed_;
    return true;
  }
  // Takes the opened file of the user into the share when it fits.
  Helper::Zipper::Verdict charge(const struct stat& st) {
    using Verdict = Helper::Zipper::Verdict;
    if (st.st_nlink != 1 || st.st_uid != uid_) return false;
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (size > UploadDebugHandler::kUserFileBytesMax) {
      return Verdict::refused(std::to_string(size) + " bytes of user " + std::to_string(uid_) + ", more than the " +
                              std::to_string(UploadDebugHandler::kUserFileBytesMax) + " one file of a user may add");
    }
    if (size > UploadDebugHandler::kUserBytesMax - bytes_) {
      return Verdict::refused(std::to_string(size) + " bytes of user " + std::to_string(uid_) + ", beyond the " +
                              std::to_string(UploadDebugHandler::kUserBytesMax) + " a user's files may add in all (" +
                              std::to_string(bytes_) + " taken)");
    }
    bytes_ += size;
    return true;
  }

 private:
  uid_t uid_;
  size_t listed_ = 0;
  unsigned long long bytes_ = 0;
};

// Which files of a folder go into the bundle, which leaves the machine: only one's own files under their only
// name, root's from a folder only root adds names to and the console user's, within that user's share.
// Elsewhere a file of root's may be a hard link another user made to something they could not read, which
// passes for root's own once its other name is gone; a link, or another user's file, is never taken.
struct FolderAdmission {
  std::shared_ptr<UserShare> console;             // null: no user other than root at the console
  std::function<bool(const std::string&)> picks;  // by entry name; null: every entry
};

void packFolder(const std::shared_ptr<Helper::Zipper>& zipper, const std::string& folder,
                const FolderAdmission& admission) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat own {};
  DIR* dir = fd >= 0 && ::fstat(fd, &own) == 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    TOLV_LOG_ERROR("Failed to open dir at %s, errno %d\n", folder.c_str(), errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  const uid_t root = ::geteuid();
  const bool rootsAlone = own.st_uid == root && (own.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  const Helper::Zipper::Admission rootsOwn = [root](const struct stat& st) {
    return st.st_nlink == 1 && st.st_uid == root;
  };
  const std::shared_ptr<UserShare>& user = admission.console;
  size_t foreign = 0;
  size_t beyond = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (admission.picks && !admission.picks(name)) continue;
    struct stat info {};
    const bool examined = ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (examined && S_ISDIR(info.st_mode)) continue;
    // By the owner it has now; the archive judges again what it opens under the name.
    if (examined && user && info.st_uid == user->uid()) {
      if (!user->list()) {
        ++beyond;
        continue;
      }
      zipper->addFile(
          folder + "/" + name, [user](const struct stat& st) { return user->charge(st); }, user->entryName(name));
    } else if (rootsAlone) {
      zipper->addFile(folder + "/" + name, rootsOwn);
    } else {
      ++foreign;
    }
  }
  ::closedir(dir);
  if (foreign != 0) {
    TOLV_LOG_WARN("left out %zu entries of '%s': neither the console user's nor root's in a folder only root writes\n",
                  foreign, folder.c_str());
  }
  if (beyond != 0) {
    TOLV_LOG_WARN("left out %zu files of user %u in '%s': more than the %zu files a user may add\n", beyond,
                  static_cast<unsigned>(user->uid()), folder.c_str(), UploadDebugHandler::kUserFilesMax);
  }
}

// A private folder of copies that is removed with the object.
class CopyFolder {
 public:
  explicit CopyFolder(const std::string& parent) {
    std::string pattern = parent + "/debug-copies-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
    else
      TOLV_LOG_ERROR("failed to create folder '%s', errno %d\n", pattern.c_str(), errno);
  }
  ~CopyFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  CopyFolder(const CopyFolder&) = delete;
  CopyFolder& operator=(const CopyFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int sendUploadDebug(const tolvkit::SwiftInfo& swift, const ConnectionInfo& connection, const std::string& file) {
  Json::Value params(Json::objectValue);
  params["base_url"] = swift.storage_url;
  params["path"] =
      "/" + swift.container + "/debug/" + connection.main_account_id + "/" + std::to_string(connection.device_id);
  params["upload_file"] = file;
  params["swift_token"] = swift.token;
  Json::Value reply;
  try {
    Korvi::sendRetry<Korvi::API::UploadFile>(params, Json::Value(), reply, kUploadAttempts);
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("Failed to upload file, what: %s, exception name: %s\n", e.what(), e.getExceptionName().c_str());
    return -1;
  }
  return 0;
}

tolvkit::AuthInfo storageAuth(const ConnectionInfo& connection) {
  std::string privateKey;
  CredentialStoreService::getInstance().get("private_key", privateKey);
  Cache::KVService& settings = Cache::KVService::getInstance();
  std::string session;
  std::string authFork;
  std::string nativeLogin;
  settings.get(Cache::KVService::KEY_ID, session);
  settings.get(Cache::KVService::KEY_AUTH_FORK, authFork);
  settings.get(Cache::KVService::KEY_NATIVE_LOGIN, nativeLogin);
  uint32_t flags = 3;
  if (authFork == "1") flags |= tolvkit::AuthInfo::FLAG_SCOPE;
  if (nativeLogin == "1") flags |= tolvkit::AuthInfo::FLAG_NATIVE_LOGIN;
  return tolvkit::AuthInfo(connection.main_account_id, privateKey, session, "", flags, 0);
}

}  // namespace

void UploadDebugHandler::packDebugLogs(const std::string& target) {
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0) {
    if (::unlink(target.c_str()) != 0) TOLV_LOG_ERROR("failed to unlink path '%s', errno %d\n", target.c_str(), errno);
  } else if (errno != ENOENT) {
    TOLV_LOG_ERROR("access path '%s' fail, errno %d\n", target.c_str(), errno);
  }
  // The bundle holds the daemon's logs: readable by its owner only. The archive writer keeps the
  // mode of the file it finds.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }

  const std::string workingSpace = Paths::getInstance().getWorkingSpacePath();
  std::shared_ptr<Helper::Zipper> zipper(Helper::createZipper());
  // Root at the console (no one logged in) has nothing to add beyond root's own.
  const std::optional<uid_t> console = consoleUser(AccessSettings().consoleDevice);
  const std::shared_ptr<UserShare> user =
      console && *console != ::geteuid() ? std::make_shared<UserShare>(*console) : nullptr;
  const std::string logFolder = workingSpace + "/log";
  packFolder(zipper, logFolder, {user, nullptr});
  if (user) packFolder(zipper, korvi::user_log::folder(logFolder, user->uid()), {user, nullptr});
  packFolder(zipper, Platform::systemPath("/Library/Logs/DiagnosticReports"),
             {user, [](const std::string& name) {
                return name.find("korvibackupdaemon") != std::string::npos || name.find("panic") != std::string::npos;
              }});
  // Consistent copies under the databases' own names; the live files may be mid-transaction.
  const CopyFolder copies(workingSpace);
  const std::pair<const char*, const char*> databases[] = {{"system-db.sqlite", kScrubSystemDb},
                                                           {"log-db.sqlite", nullptr}};
  for (const auto& [name, scrub] : databases) {
    const std::string copy = copies.path() + "/" + name;
    if (!copies.path().empty() && korvi::db::copyDatabase(workingSpace + "/" + name, copy, scrub) == 0)
      zipper->addFile(copy);
  }
  zipper->zip(target);
}

void UploadDebugHandler::handle(const AsyncEvent& event) {
  logStart(event, "UploadDebugHandler");
  BackupDataManager& state = BackupDataManager::getInstance();
  tolvkit::SwiftInfo swift = state.getSwiftInfo();
  const std::string bundle = Paths::getInstance().getWorkingSpacePath() + "/debug.tar";
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  ConnectionManager::getInstance()->getConnectionInfo(connection, proxy);
  try {
    getBootSecurityLevel();
    getDirSize();
    packDebugLogs(bundle);
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("failed to zip file: %s\n", e.what());
    return;
  }

  if (!swift.token.empty() && sendUploadDebug(swift, connection, bundle) == 0) {
    TOLV_LOG_INFO("UploadDebugHandler finished\n");
    return;
  }
  for (int fetches = 1;; ++fetches) {
    TOLV_LOG_INFO("get swift info since not swift token or token invalid\n");
    try {
      swift = tolvkit::getSwiftInfo(storageAuth(connection));
      state.setSwiftInfo(swift);
      break;
    } catch (const tolvkit::exception::Exception& e) {
      TOLV_LOG_ERROR("Failed to get swift info, what: %s, exception name: %s\n", e.what(),
                     e.getExceptionName().c_str());
      if (fetches >= kMaxSwiftFetches || state.isServiceAbort()) {
        TOLV_LOG_WARN("API retry count reached limit\n");
        TOLV_LOG_INFO("UploadDebugHandler finished\n");
        return;
      }
    }
  }
  if (sendUploadDebug(swift, connection, bundle) != 0)
    TOLV_LOG_ERROR("UploadDebugHandler failed\n");
  else
    TOLV_LOG_INFO("UploadDebugHandler finished\n");
}
