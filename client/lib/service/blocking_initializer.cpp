#include "blocking_initializer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/helper/agent_updater.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/mac-utils/permissions.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_types.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/notification.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/threads/thread_manager.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>

namespace {

constexpr const char* kKextV1Id = "com.tolvern.korvibackupkext";
constexpr const char* kKextV2Id = "com.tolvern.korvibackupkext-v2";
constexpr NotificationType kNotificationFullDiskAccess = NotificationType(11);
constexpr NotificationType kNotificationKextNotLoaded = NotificationType(12);

void removeLeftoverDevices(const std::string& workingSpace) {
  if (removeUntrackDevice(workingSpace) < 0) TOLV_LOG_ERROR("remove untrack device failed, backup might have error!");
}

}  // namespace

BlockingInitializer::BlockingInitializer(std::string workingSpace, Steps steps)
    : workingSpace_(std::move(workingSpace)), steps_(std::move(steps)) {
  if (!steps_.updateAgent) steps_.updateAgent = [] { AgentUpdater().updateAgent(false); };
  if (!steps_.startWorkers) steps_.startWorkers = [] { ThreadManager::getInstance().startAll(); };
}

bool BlockingInitializer::checkConnection() {
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  const int rc = SystemDB::getConnection(connection, proxy);
  return rc != -1 && rc != -2;
}

void BlockingInitializer::run() {
  if (!checkConnection() && !waitingPreAuth()) {
    TOLV_LOG_INFO("service stops before sign-in, blocking initialize ends");
    return;
  }
  NotificationHelper::getInstance().init(nullptr);
  loadKext();
  IOController::getInstance().setPrepareComplete();
  if (needAllowFullDiskAccess()) NotificationHelper::getInstance().pushTypeNotification(kNotificationFullDiskAccess);
  forceAgentUpdateBeforeAllThreadStart();
}

void BlockingInitializer::stop() {
  stopped_ = true;
  // Waits out a start under way, so that the caller's stopAll finds the workers it must stop.
  std::lock_guard<std::mutex> lock(startMutex_);
}

bool BlockingInitializer::waitingPreAuth() {
  const std::string marker = workingSpace_ + "/authCheck";
  struct stat info {};
  // A first registration stores the connection without any marker: it ends the wait as well.
  while (::stat(marker.c_str(), &info) != 0 && !BackupDataManager::getInstance().isServiceAbort()) {
    if (stopped_) return false;
    tolvkit::sleep(1);
    if (checkConnection()) break;
  }
  return !stopped_;
}

void BlockingInitializer::loadKext() {
  const std::string v1 = workingSpace_ + "/KorviBackupKext.kext";
  if (::access(v1.c_str(), F_OK) == 0) {
    TOLV_LOG_INFO("kext v1 exist, tried load!");
    if (IOController::getInstance().prepareKext(kKextV1Id, v1) != 0) {
      TOLV_LOG_INFO("error while preparing mac kext v1");
      NotificationHelper::getInstance().pushTypeNotification(kNotificationKextNotLoaded);
      return;
    }
    removeLeftoverDevices(workingSpace_);
    return;
  }
  TOLV_LOG_INFO("try load kext v2!");
  const std::string v2 = workingSpace_ + "/KorviBackupKextV2.kext";
  if (::access(v2.c_str(), F_OK) != 0) {
    if (errno != ENOENT) {
      TOLV_LOG_ERROR("access path '%s' with error code %d", v2.c_str(), errno);
      return;
    }
    if (AgentBackup::copyFile(Paths::getInstance().getExtendedPath(PathsImpl::kKextV2FolderPath), v2, false) != 0) {
      TOLV_LOG_ERROR("copyFile failed");
      return;
    }
  }
  if (IOController::getInstance().prepareKext(kKextV2Id, v2) != 0) {
    TOLV_LOG_INFO("error while preparing mac kext v2");
    NotificationHelper::getInstance().pushTypeNotification(kNotificationKextNotLoaded);
    return;
  }
  removeLeftoverDevices(workingSpace_);
}

void BlockingInitializer::forceAgentUpdateBeforeAllThreadStart() {
  if (checkConnection() && !stopped_) {
    TOLV_LOG_INFO("Get connection and start to check agent update");
    try {
      steps_.updateAgent();
    } catch (...) {
      TOLV_LOG_INFO("failed to try update agent");
    }
  }
  std::lock_guard<std::mutex> lock(startMutex_);
  if (stopped_) {
    TOLV_LOG_INFO("service stops, worker threads not started");
    return;
  }
  steps_.startWorkers();
}
