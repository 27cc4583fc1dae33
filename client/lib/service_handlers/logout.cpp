#include <korvi-daemon/service_handlers/logout.h>

#include <exception>
#include <string>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/connection_control.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/threads/thread_manager.h>
#include <tolvkit/log/log.h>

namespace Helper {
namespace {

// The workers are stopped around the reset so that none sees a half-cleared connection; the raised
// flag makes long jobs end before the joins.
int unlinkConnection() {
  BackupDataManager& state = BackupDataManager::getInstance();
  state.setServiceAbort(true, ABORT_REASON_UNLINK);
  ThreadManager::getInstance().stopAll();
  const int cleared = clearConnection();
  state.setServiceAbort(false, ABORT_REASON_NONE);
  ThreadManager::getInstance().startAll();
  state.setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_NOT_CONNECTED, Json::Value());
  return cleared;
}

}  // namespace

void logout() {
  std::string massDeploy = "0";
  Cache::KVService::getInstance().get(Cache::KVService::KEY_MASS_DEPLOY, massDeploy);
  if (massDeploy != "1") {
    try {
      Json::Value reply;
      Korvi::APIService::getInstance()->send<Korvi::API::Logout>(Json::Value(), reply);
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("failed to send logout request [%s]", e.what());
    }
  }
  cleanLocal();
}

int cleanLocal() {
  const int cleared = unlinkConnection();
  // The activity log is emptied even when the stored state was not.
  const int logs = LogDB::clearLogs();
  return cleared < 0 || logs < 0 ? -1 : 0;
}

}  // namespace Helper
