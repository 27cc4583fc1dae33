#include <korvi-daemon/threads/async_worker.h>

#include <exception>
#include <memory>
#include <string>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_handlers/async_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/state/thread_communicator.h>

namespace {

constexpr uint32_t kRetryPeriodSeconds = 172800;
constexpr int kBackOffCap = 8;
constexpr unsigned kTimeSkewRetrySeconds = 30;
constexpr unsigned kUpdateLaterSeconds = 300;
constexpr Korvi::LogType kLogRoleInvalid = Korvi::LogType(8300);
constexpr NotificationType kNotificationDeviceRemoved = NotificationType(10);

bool isUpdateAgent(const AsyncEvent& event) { return event.type == "update_agent"; }

}  // namespace

AsyncWorker::AsyncWorker(int id, HandlerFactory factory) : id_(id), factory_(std::move(factory)) {
  if (!factory_) factory_ = Helper::createAsyncHandler;
}

void AsyncWorker::run() {
  TOLV_LOG_INFO("AsyncWorker (%d): start to run\n", id_);
  BackupDataManager& manager = BackupDataManager::getInstance();
  while (!manager.isServiceAbort()) {
    if (!runOne()) ThreadCommunicator::getInstance().waitForEvent();
  }
  TOLV_LOG_INFO("AsyncWorker (%d): stop\n", id_);
}

bool AsyncWorker::runOne() {
  AsyncEvent event;
  if (!AsyncEventList::getInstance().getNextEvent(event)) return false;
  // Passes the wake-up on, so that several due events do not wait for the poller.
  ThreadCommunicator::getInstance().notifyNewEvent();
  process(event);
  return true;
}

void AsyncWorker::process(AsyncEvent& event) {
  AsyncEventList& list = AsyncEventList::getInstance();
  std::unique_ptr<AsyncHandler> handler;
  try {
    handler.reset(factory_(event.type));
  } catch (...) {
    handleFailure(event);
    return;
  }
  if (!handler) {
    TOLV_LOG_ERROR("Cannot handle event of type '%s'\n", event.type.c_str());
    list.removeEvent(event.id);
    return;
  }
  handler->setWorkerId(id_);
  if (event.type == "upload_debug") list.dumpEvents();
  try {
    handler->handle(event);
    list.removeEvent(event.id);
    BackupDataManager& manager = BackupDataManager::getInstance();
    if (!manager.isServiceAbort()) manager.setServiceData(BackupDataManager::TYPE_SERVICE, Json::Value());
  } catch (...) {
    handleFailure(event);
  }
}

void AsyncWorker::handleFailure(AsyncEvent& event) {
  AsyncEventList& list = AsyncEventList::getInstance();
  BackupDataManager& manager = BackupDataManager::getInstance();
  const char* type = event.type.c_str();
  try {
    throw;
  } catch (const tolvkit::exception::AccountSuspended& e) {
    TOLV_LOG_ERROR("AccountSuspended: %s\n", e.what());
    stopService(ABORT_REASON_UNAUTHORIZED, AgentBackup::CLIENT_ERROR_UNAUTHORIZED);
  } catch (const Korvi::Http::Unauthorized& e) {
    TOLV_LOG_ERROR("Unauthorized: %s\n", e.what());
    stopUnlessUpdateAgent(event, e, ABORT_REASON_UNAUTHORIZED, AgentBackup::CLIENT_ERROR_UNAUTHORIZED);
  } catch (const Korvi::Http::Forbidden& e) {
    TOLV_LOG_ERROR("Forbidden: %s\n", e.what());
    stopUnlessUpdateAgent(event, e, ABORT_REASON_FORBIDDEN, AgentBackup::CLIENT_ERROR_FORBIDDEN);
  } catch (const Korvi::Agent::TokenNotFound&) {
    TOLV_LOG_ERROR("encounter token not found error\n");
    stopService(ABORT_REASON_TOKEN_NOT_FOUND, AgentBackup::CLIENT_ERROR_TOKEN_NOT_FOUND);
  } catch (const Korvi::Agent::DeviceRemoved&) {
    TOLV_LOG_ERROR("encounter device removed error\n");
    NotificationHelper::getInstance().pushTypeNotification(kNotificationDeviceRemoved);
    stopService(ABORT_REASON_DEVICE_REMOVED, AgentBackup::CLIENT_ERROR_DEVICE_REMOVED);
  } catch (const Korvi::Agent::ServiceAbort&) {
    TOLV_LOG_ERROR("service abort\n");
    stopService(ABORT_REASON_SERVICE_ABORT, AgentBackup::CLIENT_ERROR_LOCAL_SETUP);
  } catch (const Korvi::Authentication::RoleInvalid&) {
    TOLV_LOG_ERROR("role invalid\n");
    stopService(ABORT_REASON_ROLE_INVALID, AgentBackup::CLIENT_ERROR_INVALID_BACKUP_ROLE);
    ClientLogService::getInstance().insertActivityLog(kLogRoleInvalid, Json::Value(), false, true);
  } catch (const Korvi::Authentication::TimeSkew&) {
    TOLV_LOG_ERROR("encounter time skew error\n");
    Json::Value data;
    data["error"]["code"] = AgentBackup::CLIENT_ERROR_TIME_SKEW;
    manager.setServiceData(BackupDataManager::TYPE_SERVICE, data);
    list.returnEvent(event, kTimeSkewRetrySeconds);
  } catch (const Korvi::Http::Exception& e) {
    int wait = 0;
    switch (handleEventRetry(e, event, wait)) {
      case 1: list.returnEvent(event, static_cast<unsigned>(wait)); break;
      case 2:
        TOLV_LOG_INFO("TYPE_STOP_EVENT, just remove event %s\n", type);
        list.removeEvent(event.id);
        break;
      default:
        if (manager.isDisconnected()) {
          list.returnEventForDisconnect(event);
        } else {
          TOLV_LOG_ERROR("ignore failed event %s\n", type);
          list.removeEvent(event.id);
        }
    }
  } catch (const Korvi::Agent::RetryUpdateLater&) {
    TOLV_LOG_INFO("get update agent event but backing up, wait %d seconds and retry\n",
                  static_cast<int>(kUpdateLaterSeconds));
    list.returnEvent(event, kUpdateLaterSeconds);
  } catch (const tolvkit::exception::Exception& e) {
    if (manager.isDisconnected()) {
      TOLV_LOG_ERROR("return event disconneted, [%s]\n", e.what());
      list.returnEventForDisconnect(event);
    } else {
      TOLV_LOG_ERROR("ignore failed event %s, exception: %s\n", type, e.what());
      list.removeEvent(event.id);
    }
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("unknown exception, event: %s, exception: %s\n", type, e.what());
    list.removeEvent(event.id);
  } catch (...) {
    TOLV_LOG_ERROR("unknown exception, event: %s, exception: not a standard exception\n", type);
    list.removeEvent(event.id);
  }
}

int AsyncWorker::handleEventRetry(const Korvi::Http::Exception& error, AsyncEvent& event, int& wait) {
  if (!Korvi::httpExceptionShouldRetry(error)) return 0;
  const uint32_t end = event.create_time + kRetryPeriodSeconds;
  const uint32_t now = static_cast<uint32_t>(tolvkit::getSystemTimestamp().tv_sec);
  if (now < end) {
    wait = getBackOffSecs(event.backoff_times, kBackOffCap);
    ++event.backoff_times;
    return 1;
  }
  TOLV_LOG_ERROR("event retry more than two days. Exception: %s, event %d, type: %s failed\n", error.what(),
                 static_cast<int>(event.id), event.type.c_str());
  return 2;
}

void AsyncWorker::stopUnlessUpdateAgent(const AsyncEvent& event, const std::exception& error, ServiceAbortReason reason,
                                        AgentBackup::ClientError code) {
  if (!isUpdateAgent(event)) {
    stopService(reason, code);
    return;
  }
  // A refused update does not stop the service, but left running it would block every later
  // unique update for good.
  TOLV_LOG_ERROR("ignore failed event %s, exception: %s\n", event.type.c_str(), error.what());
  AsyncEventList::getInstance().removeEvent(event.id);
}

void AsyncWorker::stopService(ServiceAbortReason reason, AgentBackup::ClientError code) {
  Json::Value data;
  data["error"]["code"] = code;
  BackupDataManager& manager = BackupDataManager::getInstance();
  manager.setServiceAbort(true, reason);
  manager.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_STOPPED, data);
  if (Cache::KVService::getInstance().set(Cache::KVService::KEY_SERVICE_STOP_CODE, std::to_string(code)) < 0) {
    TOLV_LOG_WARN("Failed to set config, key: service_stop_code\n");
  }
}
