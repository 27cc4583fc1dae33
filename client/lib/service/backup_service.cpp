#include <korvi-daemon/service/backup_service.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <json/value.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/api/worker_launch.h>
#include <tolvkit/config/process_env.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fs/change_rights.h>
#include <tolvkit/log/log.h>
#include <tolvkit/log/log_files.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/scoped_resource/owned_dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/stream_helper.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/db_upgrade/db_updater.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/helper/connection_control.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/helper/snapshot_cleanup.h>
#include <korvi-daemon/helper/timestamp_log.h>
#include <korvi-daemon/kext/kernel_logger.h>
#include <korvi-daemon/kext/kernel_request_logger.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/mac-utils/network_callback.h>
#include <korvi-daemon/platform/event_monitor.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/service/device_similarity.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/request_access.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/threads/thread_manager.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/user_log_folder.h>
#include <korvi-daemon/utility/utility.h>

#include "blocking_initializer.h"
#include "handler_registry.h"

namespace {

constexpr const char* kNetworkLogger = "network_info";
constexpr const char* kMainLog = "log.txt";
constexpr const char* kDesktopApp = "/Applications/Korvi Backup.app";
// Root alone adds names to its log folder: a name another user made there (a hard link to a file only
// root may read, which passes for root's own once its other name is gone) would be written, rotated and
// packed into the support bundle as root's. The programs of the users log in folders of their own below it.
constexpr mode_t kLogFolderMode = 0755;
constexpr int kAbnormalCountUnreadable = 2;

// The leading decimal number of `text` (leading blanks and a sign allowed, the rest ignored) when it
// fits `T`; false for a text that does not begin with one.
template <class T>
bool leadingNumber(const std::string& text, T& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  if constexpr (std::numeric_limits<T>::is_signed) {
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < std::numeric_limits<T>::min() ||
        parsed > std::numeric_limits<T>::max()) {
      return false;
    }
    value = static_cast<T>(parsed);
  } else {
    const size_t digits = text.find_first_not_of(" \t\n\v\f\r");
    if (digits == std::string::npos || text[digits] == '-') return false;
    const unsigned long long parsed = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed > std::numeric_limits<T>::max()) return false;
    value = static_cast<T>(parsed);
  }
  return true;
}

// A stored number; an empty or non-numeric value counts as absent (false, logged when not empty).
template <class T>
bool storedNumber(const std::string& key, const std::string& text, T& value) {
  if (text.empty()) return false;
  if (leadingNumber(text, value)) return true;
  TOLV_LOG_WARN("stored value '%s' of '%s' is not a number, treated as absent", text.c_str(), key.c_str());
  return false;
}

bool exists(const std::string& path, int& error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  error = errno;
  return false;
}

int openLogger(const std::string& name, const std::string& file, const std::string& levelFile, int rotations) {
  return Logger::Initialize(Logger::TYPE_FILE, file, levelFile, "", rotations, Logger::THREAD_SAFE, name);
}

// The loggers of single components, opened once the service's threads run; their failure is no failure.
constexpr const char* kOptionalLoggers[] = {"agent_read_to_dedup", "log_show", "cmd_runner"};

void openOptionalLogger(const std::string& name, const std::string& logFolder, const std::string& levelFile) {
  if (openLogger(name, logFolder + "/" + name + ".txt", levelFile, 10) != 0) {
    TOLV_LOG_WARN("init logger failed with tag '%s' failed", name.c_str());
  }
}

int progressCallback(void* /*data*/, int64_t /*total*/, int64_t /*now*/, int64_t /*upTotal*/, int64_t /*upNow*/) {
  return BackupDataManager::getInstance().isServiceAbort() ? -1 : 0;
}

void cleanUpSnapshots(bool& readFailed) {
  std::vector<SnapshotInfo> snapshots;
  readFailed = SystemDB::getSnapshotList("", snapshots) != 0;
  if (readFailed) {
    TOLV_LOG_ERROR("Failed to get snapshots from DB");
    return;
  }
  removeOrRenameAppleSnapshots(snapshots);
}

int initBackupDataManager() {
  std::vector<BackupPolicy> policies;
  if (SystemDB::getBackupPolicies(policies) != 0) {
    TOLV_LOG_ERROR("get backup policies from db failed\n");
    return -1;
  }
  if (!policies.empty()) BackupDataManager::getInstance().updateBackupPolicy(policies.front());
  std::string timeText;
  std::string statusText;
  for (auto [key, text] : {std::pair{&Cache::KVService::KEY_LAST_BACKUP_TIME, &timeText},
                           std::pair{&Cache::KVService::KEY_LAST_BACKUP_STATUS, &statusText}}) {
    if (Cache::KVService::getInstance().get(*key, *text) < 0) {
      TOLV_LOG_ERROR("Cache::KVService get failed key: %s", key->c_str());
      return -1;
    }
  }
  BackupResult result;
  // Absent values leave the zeros.
  storedNumber(Cache::KVService::KEY_LAST_BACKUP_TIME, timeText, result.last_backup_time);
  storedNumber(Cache::KVService::KEY_LAST_BACKUP_STATUS, statusText, result.last_backup_status);
  BackupDataManager::getInstance().setLastBackupResult(result);
  return 0;
}

void updateNextBackupTimeCache() {
  std::string timeText;
  std::string offsetText;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_SERVER_NEXT_BACKUP_TIME, timeText) < 0) {
    TOLV_LOG_ERROR("Cache::KVService get next_backup_time failed \n");
    return;
  }
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_NEXT_BACKUP_TIME_OFFSET, offsetText) < 0) {
    TOLV_LOG_ERROR("Cache::KVService get next_backup_time_offset failed\n");
    return;
  }
  uint32_t time = 0;
  int32_t offset = 0;
  if (!storedNumber(Cache::KVService::KEY_SERVER_NEXT_BACKUP_TIME, timeText, time) ||
      !storedNumber(Cache::KVService::KEY_NEXT_BACKUP_TIME_OFFSET, offsetText, offset)) {
    TOLV_LOG_INFO("checkMissSchedule: server_next_backup_time_str is empty. skip \n");
    return;
  }
  TOLV_LOG_INFO("next backup time before service shutdown: %u, offset: %d\n", time, offset);
  if (time != 0) BackupDataManager::getInstance().setNextBackupTime(time, offset);
}

void initConnection(bool& connected) {
  connected = false;
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  const int rc = SystemDB::getConnection(connection, proxy);
  if (rc == -1) return;
  if (rc == -2) {
    BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_NOT_CONNECTED,
                                                    Json::Value());
    return;
  }
  connected = true;
  ConnectionManager::getInstance()->setConnectionInfo(connection, proxy);
  BackupDataManager::getInstance().setToken(connection.token);
  StartBackupProcedure();
}

void checkSimilarity() {
  bool changed = false;
  DeviceSimilarityChecker().checkSimilarity(changed);
  if (changed) clearConnection();
}

// The abnormal-exit count: one more than the stored one. False after logging when the count cannot
// be read or written.
bool countAbnormalExit() {
  std::string stored;
  if (SystemDB::getConfig(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, stored) != 0) {
    TOLV_LOG_ERROR("get abnormally exit times from db failed");
    return false;
  }
  int count = 0;
  if (!stored.empty() && !leadingNumber(stored, count)) {
    TOLV_LOG_WARN("fail to convert '%s' to int, treat as %d", stored.c_str(), kAbnormalCountUnreadable);
    count = kAbnormalCountUnreadable;
  }
  const long long next = static_cast<long long>(count) + 1;
  if (SystemDB::setConfig(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, std::to_string(next)) != 0) {
    TOLV_LOG_ERROR("set abnormally exit times from db failed");
    return false;
  }
  return true;
}

// Creates the running file, never through a link someone left at its path.
bool touchRunningFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    TOLV_LOG_ERROR("open file on '%s' fail, %d", path.c_str(), errno);
    return false;
  }
  ::close(fd);
  return true;
}

// The daemon's files in its log folder whose earlier lines a start keeps.
std::vector<std::string> historyFiles() {
  std::vector<std::string> names = {kMainLog, std::string(kNetworkLogger) + ".txt", kTimestampFileName,
                                    KernelLogger::kFileName, KernelRequestLogger::kFileName};
  for (const char* name : kOptionalLoggers) names.push_back(std::string(name) + ".txt");
  return names;
}

// A second name made elsewhere for one of the daemon's files in its own log folder (a Mac lets any user link a file
// they cannot write) would have the file replaced when its logger opens it, its history lost: its lines are carried
// into a file of its own first. `notes` gets a line for each file carried or that could not be.
void carryLinkedLogs(int folder, const std::string& logFolder, std::vector<std::string>& notes) {
  for (const std::string& name : historyFiles()) {
    long long carried = 0;
    const int rc = tolvkit::log::carryLinkedLog(folder, name, carried);
    const int error = errno;
    const std::string path = logFolder + "/" + name;
    if (rc > 0) {
      notes.push_back("'" + path + "' had a second name elsewhere: its " + std::to_string(carried) +
                      " bytes were carried into a file of its own, the other name's file left as it was");
    } else if (rc < 0) {
      notes.push_back("'" + path + "' has a second name elsewhere and could not be carried into a file of its own (" +
                      std::strerror(error) + "): its earlier lines stay only in the other name's file");
    }
  }
}

// Makes the log folder. One that others could add names to or write (an older release's shared folder, one an
// ACL opens to them: whatever was planted in it, links, folders, pipes at root's names) is set aside whole, it and
// every folder below it made root's and private so that no one who kept one open or works in one adds to it, never
// read again, and a fresh one made; `setAsideTo` then names where it went. In a folder of root's alone, the files
// given a second name elsewhere keep their history (carryLinkedLogs, `notes`). Judged and changed on descriptors.
bool prepareLogFolder(const std::string& ws, const std::string& logFolder, std::string& setAsideTo,
                      std::vector<std::string>& notes) {
  const std::string name = tolvkit::Path(logFolder).basename().posix_str();
  try {
    const tolvkit::ScopedFd wsFd(tolvkit::Path(ws), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int found = ::openat(wsFd.getFd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (found >= 0) {
      const tolvkit::ScopedFd folder = tolvkit::ScopedFd::adopt(found, tolvkit::Path(logFolder));
      struct stat info {};
      if (::fstat(folder.getFd(), &info) != 0) return false;
      if (info.st_uid == ::geteuid() &&
          tolvkit::changeRights(folder.getFd(), info).who == tolvkit::Changers::kOwnerOnly) {
        if (::fchmod(folder.getFd(), kLogFolderMode) != 0) return false;
        carryLinkedLogs(folder.getFd(), logFolder, notes);
        return true;
      }
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      return false;
    }
    // Anything else at the name (a link, a file, a node, a folder others may change) goes aside unfollowed.
    if (found >= 0 || errno != ENOENT) {
      setAsideTo = tolvkit::setAsidePrivately(wsFd.getFd(), name, tolvkit::Path(logFolder)).posix_str();
    }
    if (::mkdirat(wsFd.getFd(), name.c_str(), kLogFolderMode) != 0) return false;
    const int made = ::openat(wsFd.getFd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) return false;
    // The file-creation mask aside: each user's programs pass through to their own log folder below.
    return ::fchmod(tolvkit::ScopedFd::adopt(made, tolvkit::Path(logFolder)).getFd(), kLogFolderMode) == 0;
  } catch (const tolvkit::exception::Exception&) {
    return false;
  }
}

}  // namespace

// The threads start-up owns and their stop signals.
class BackupService::Threads {
 public:
  std::promise<void> timestampStop;
  std::promise<void> networkStop;
  std::thread timestamp;
  std::thread network;
  std::thread blocking;
  std::unique_ptr<BlockingInitializer> blockingInit;

  // Ends and joins the timestamp and network-callback threads, in this order.
  void joinOwn() {
    if (timestamp.joinable()) {
      timestampStop.set_value();
      timestamp.join();
    }
    if (network.joinable()) {
      networkStop.set_value();
      network.join();
    }
  }
  void joinBlocking() {
    if (blockingInit) blockingInit->stop();
    if (blocking.joinable()) blocking.join();
  }
};

BackupService::BackupService() : threads_(std::make_unique<Threads>()) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
}

BackupService::~BackupService() {
  threads_->joinBlocking();
  threads_->joinOwn();
}

int BackupService::Initialize() {
  const std::string ws = Paths::getInstance().getWorkingSpacePath();
  int error = 0;
  if (!exists(ws, error) && (error != ENOENT || AgentBackup::mkPath(ws, 0755) != 0)) return -1;
  tolvkit::setProcessEnv("KORVI_WORKING_SPACE", ws);

  const std::string logFolder = ws + "/log";
  const std::string logFile = logFolder + "/" + kMainLog;
  std::string levelFile = Paths::getInstance().getAppFolderPath() + "/service.debug";
  const std::string wsLevelFile = ws + "/service.debug";
  if (exists(wsLevelFile, error)) {
    levelFile = wsLevelFile;
  } else if (error != ENOENT) {
    TOLV_LOG_ERROR("access path '%s' fail, errno %d", wsLevelFile.c_str(), error);
  }
  std::string setAsideTo;
  std::vector<std::string> logFolderNotes;
  if (!prepareLogFolder(ws, logFolder, setAsideTo, logFolderNotes)) return -1;
  logFolder_ = logFolder;
  // Finalize runs only after a success, so a failed start-up closes the loggers it opened itself.
  struct LoggersOfAFailedStart {
    bool started = false;
    ~LoggersOfAFailedStart() {
      if (started) return;
      for (const char* name : {Logger::DEFAULT_NAME, kNetworkLogger}) Logger::Destroy(name);
      for (const char* name : kOptionalLoggers) Logger::Destroy(name);
    }
  } loggers;
  if (openLogger(Logger::DEFAULT_NAME, logFile, levelFile, 50) != 0) return -1;
  if (logToStderr_ && Logger::SetSecondOutput(Logger::DEFAULT_NAME, Logger::TYPE_STDERR) != 0) return -1;
  if (openLogger(kNetworkLogger, logFolder + "/" + kNetworkLogger + ".txt", levelFile, 10) != 0) {
    TOLV_LOG_WARN("init logger failed with tag '%s' failed", kNetworkLogger);
  }
  TOLV_LOG_INFO("initialize log at '%s' '%s'\n", logFile.c_str(), levelFile.c_str());
  TOLV_LOG_INFO("service version: %d.%d.%d-%s\n", kVersionMajor, kVersionMinor, kVersionPatch, kBuild);
  if (!setAsideTo.empty()) {
    TOLV_LOG_WARN("log folder others could write set aside as '%s', a new one made", setAsideTo.c_str());
  }
  for (const std::string& note : logFolderNotes) TOLV_LOG_WARN("%s", note.c_str());
  prepareConsoleUserLogs();
  // What this daemon starts is marked for its working space, and its sweep ends what a killed daemon of the same one
  // left: another daemon's commands, serving another working space on this machine, are that daemon's to end.
  std::error_code unresolved;
  const std::filesystem::path resolved = std::filesystem::canonical(ws, unresolved);
  tolvkit::process::setMarkScope(Executor::kCommandMark, unresolved ? ws : resolved.string());
  // First of all: a command a killed daemon left running may hold what every later step waits on.
  for (const tolvkit::process::Leftover& leftover : tolvkit::process::endLeftovers(Executor::kCommandMark)) {
    TOLV_LOG_WARN("ended process %d (%s) an earlier run of the service left", leftover.pid, leftover.command.c_str());
  }
  // The engine's workers too: a worker a killed run left retrying would hold its repository.
  DedupEngine::API::setWorkerStarterMark(Executor::kCommandMark);

  if (DBUpdater().update() < 0) return -1;
  if (SystemDB::initialize(ws + "/system-db.sqlite") != 0) {
    TOLV_LOG_ERROR("initialize system_db failed\n");
    return -1;
  }
  if (LogDB::initialize(ws + "/log-db.sqlite") < 0) {
    TOLV_LOG_ERROR("initialize log_db failed\n");
    return -1;
  }
  ClientLogService::getInstance().setInsertLogDBFn(LogDB::insertLog);
  if (DeviceInfo::getInstance()->initialize() < 0) {
    TOLV_LOG_ERROR("initialize DeviceInfo failed\n");
    return -1;
  }

  threads_->network = std::thread([stop = threads_->networkStop.get_future()] {
    TOLV_LOG_INFO("intial callback");
    NetworkCallback callback;
    callback.initialize();
    stop.wait();
    TOLV_LOG_INFO("finalize callback");
    callback.finalize();
  });
  const int rc = initializeAfterThreadsStart(ws, logFolder, levelFile);
  if (rc != 0) threads_->joinOwn();
  loggers.started = rc == 0;
  return rc;
}

int BackupService::initializeAfterThreadsStart(const std::string& ws, const std::string& logFolder,
                                               const std::string& levelFile) {
  for (const char* name : kOptionalLoggers) openOptionalLogger(name, logFolder, levelFile);
  bool snapshotsUnreadable = false;
  cleanUpSnapshots(snapshotsUnreadable);
  if (snapshotsUnreadable) return -1;

  const std::string runningFile = Paths::getInstance().getRunningFilePath();
  int error = 0;
  if (exists(runningFile, error)) {
    TOLV_LOG_WARN("running file still exist, previous service not end normally!!");
    BackupDataManager::getInstance().setServiceAbnormallyExit(true);
    if (!countAbnormalExit()) return -1;
    dumpLogAccordingToTimeStampFile(logFolder);
  } else {
    TOLV_LOG_INFO("running file not exist, touch new running file");
    if (!touchRunningFile(runningFile)) return -1;
  }
  threads_->timestamp = std::thread(runTimestampThread, logFolder, threads_->timestampStop.get_future().share());

  // A key that cannot be read would make every stored secret unreadable: start no further.
  const std::optional<std::string> cipherKey = cipherKeyFromConfig(tolvkit::getConfigPath().posix_str());
  if (!cipherKey) return -1;
  if (CredentialStoreService::getInstance().initialize(new Base64BlowfishCipher(*cipherKey), new Cache::SystemDBStore) <
      0) {
    TOLV_LOG_ERROR("initialize credential store service failed\n");
    return -1;
  }
  if (Cache::KVService::getInstance().initialize(new Cache::SystemDBStore) < 0) {
    TOLV_LOG_ERROR("initialize system db store failed\n");
    return -1;
  }
  // The first use loads the persisted tasks; the system database is open by now.
  BackupRestoreEventList::getInstance();
  AsyncEventList::getInstance();
  initBackupDataManager();
  updateNextBackupTimeCache();

  // Lives until the process ends, as the API client that owns it.
  auto* sender = new Korvi::Http::CurlSender(0, {200});
  sender->setCAPath(Paths::getInstance().getCertPath());
  sender->setConnectTo(connectTo_);
  sender->setProcessCallback(progressCallback);
  Helper::DedupKeyStore::getInstance().renewStore();
  GlobalStream::getInstance().setFactory(&Helper::createStream);
  std::string zone;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_ZID, zone) < 0 || zone.empty()) zone = "us";
  const Korvi::Site site = Korvi::getSiteFromConfig(tolvkit::getConfigPath().posix_str());
  Korvi::APIService::getInstance()->initialize(Korvi::prepareRequestService(sender, Korvi::APIUser::Agent),
                                               Korvi::prepareUrlInfo(site, zone));
  // Threads run by now: the process's settings, never setenv, which the C library's readers race with.
  Korvi::shareServiceUrls(*Korvi::APIService::getInstance());
  curl_global_init(CURL_GLOBAL_ALL);

  LoadServiceStartConfig();
  checkSimilarity();
  bool connected = false;
  initConnection(connected);
  if (connected) {
    checkMissSchedule();
    checkSystemStartup([] { return HandleSystemEvent(AGENT_TRIGGER_STARTUP); });
  }
  registerServiceHandlers(ServiceCommandDispatcher::getInstance());

  std::string stopText;
  Cache::KVService::getInstance().get(Cache::KVService::KEY_SERVICE_STOP_CODE, stopText);
  int stopCode = 0;
  if (storedNumber(Cache::KVService::KEY_SERVICE_STOP_CODE, stopText, stopCode)) {
    TOLV_LOG_ERROR("Stop service with stop_code '%s', refer AgentBackup::ClientError for datail", stopText.c_str());
    BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_STOPPED);
    Json::Value data;
    data["error"]["code"] = stopCode;
    BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_STOPPED, data);
  }
  threads_->blockingInit = std::make_unique<BlockingInitializer>(ws);
  return 0;
}

void BackupService::ParallelBlockingInitialize() {
  TOLV_LOG_INFO("Parallel check agent update");
  if (threads_->blocking.joinable() || !threads_->blockingInit) return;
  threads_->blocking = std::thread([init = threads_->blockingInit.get()] { init->run(); });
}

int BackupService::Finalize() {
  DedupEngine::API::StreamAction::enableTransferAborted();
  BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_STOPPED);
  // Closed before the workers stop, so that a late sign-in cannot start them again.
  if (threads_->blockingInit) threads_->blockingInit->stop();
  ThreadManager::getInstance().stopAll();
  threads_->joinOwn();
  threads_->joinBlocking();
  bool snapshotsUnreadable = false;
  cleanUpSnapshots(snapshotsUnreadable);
  LogDB::destroy();
  SystemDB::destroy();
  curl_global_cleanup();
  Logger::Destroy();
  return 0;
}

void BackupService::detectConnectionAndLaunchAgentUI() {
  if (BlockingInitializer::checkConnection()) return;
  TOLV_LOG_INFO("no connection exist, launch agent ui");
  Executor executor;
  executor.executeCmd(Command::program({"open", kDesktopApp}), 1, 0, true, true);
}

void BackupService::prepareConsoleUserLogs() {
  const std::optional<uid_t> console = consoleUser(AccessSettings().consoleDevice);
  if (!console || static_cast<long long>(*console) == consoleLogsMadeFor_ || logFolder_.empty()) return;
  const long long now = tolvkit::getSteadyTimestamp().tv_sec;
  const bool arrived = static_cast<long long>(*console) != consoleLogsTriedFor_;
  if (!arrived && now < consoleLogsRetryAt_) return;
  consoleLogsTriedFor_ = *console;
  consoleLogsRetryAt_ = now + kConsoleLogsRetrySeconds;
  if (korvi::user_log::prepare(logFolder_, *console)) {
    consoleLogsMadeFor_ = *console;
    if (!arrived) TOLV_LOG_INFO("made the log folder of user %u", static_cast<unsigned>(*console));
    return;
  }
  // Once per user who comes to the console, not at every try.
  if (arrived) {
    TOLV_LOG_WARN("failed to make the log folder of user %u, errno %d; trying again every %lld s",
                  static_cast<unsigned>(*console), errno, kConsoleLogsRetrySeconds);
  }
}

void BackupService::pollSystemEvents() {
  prepareConsoleUserLogs();
  Platform::EventMonitor& monitor = Platform::currentEventMonitor();
  if (monitor.checkLogoutEvent() && HandleSystemEvent(AGENT_TRIGGER_LOGOUT) < 0) {
    TOLV_LOG_TO(::Logger::DEFAULT_NAME, ::Logger::LEVEL_ERROR, "[ERROR]", "mac_service",
                "HandleSystemEvent logoff failed");
  }
  if (monitor.checkScreenLockEvent() && HandleSystemEvent(AGENT_TRIGGER_SCREEN_LOCK) < 0) {
    TOLV_LOG_TO(::Logger::DEFAULT_NAME, ::Logger::LEVEL_ERROR, "[ERROR]", "mac_service",
                "HandleSystemEvent screenlock failed");
  }
  if (monitor.checkLoginEvent()) detectConnectionAndLaunchAgentUI();
}
