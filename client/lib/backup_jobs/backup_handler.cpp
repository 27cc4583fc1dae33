#include <korvi-daemon/backup_jobs/backup_handler.h>

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/backup_jobs/earlier_report.h>
#include <korvi-daemon/backup_jobs/service_reply.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/helper/cache_volume.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/platform/power.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/notification.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/log_type.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

constexpr const char* kStatusComplete = "complete";
constexpr const char* kStatusPartial = "partial_success";
constexpr const char* kStatusError = "error";
constexpr const char* kStatusCancel = "cancel";

constexpr int kClientComplete = 2;
constexpr int kClientPartial = 3;
constexpr int kClientError = 4;
constexpr int kClientCancel = 5;

constexpr int kRetrySeconds = 2;
constexpr int kTimeSkewErrorCode = 16;

constexpr const char* kAssertionType = "NetworkClientActive";
constexpr uint32_t kAssertionLevelOn = 255;
constexpr const char* kAssertionName = "com.tolvern.korvibackupdaemon";

constexpr NotificationType kNotificationBackupComplete = NotificationType(6);
constexpr NotificationType kNotificationBackupEnded = NotificationType(7);
constexpr NotificationType kNotificationKextNotLoaded = NotificationType(12);
constexpr int32_t kNotificationActionOpenApp = 3;

std::string statusWord(uint64_t backupStatus) {
  switch (backupStatus) {
    case 2: return kStatusComplete;
    case 3: return kStatusPartial;
    case 4: return kStatusError;
    case 5: return kStatusCancel;
    default: return "";
  }
}

void setServiceStatus(ServiceStatus status, const Json::Value& data) {
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, status, data);
}

// The error a step let escape, as the core class the run records: an allocation failure is the
// machine running out of memory, anything else keeps its message.
void recordEscapedError(BackupContext* ctx, const std::exception& e) {
  if (const auto* own = dynamic_cast<const tolvkit::exception::Exception*>(&e)) {
    Helper::handleBackupError(ctx, "run_backup_job", *own, own->getErrorCode());
  } else if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    Helper::handleBackupError(ctx, "run_backup_job", tolvkit::exception::NotEnoughMemory("%s", e.what()), ENOMEM);
  } else {
    Helper::handleBackupError(ctx, "run_backup_job", tolvkit::exception::Exception("%s", e.what()), EINVAL);
  }
}

constexpr const char* kNotStandard = "not a standard exception";

// Runs `step`; what escapes it is logged as `what` failing, recorded as the run's error and
// answered by `onError`. An escape must not leave the handler: the worker would return the event
// and the next attempt would fail the same way, for ever and without a report.
template <class Step, class OnError>
int guarded(BackupContext* ctx, const char* what, Step step, OnError onError) {
  try {
    return step();
  } catch (const std::exception& e) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "%s failed: %s\n", what, e.what());
    recordEscapedError(ctx, e);
  } catch (...) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "%s failed: %s\n", what, kNotStandard);
    recordEscapedError(ctx, std::runtime_error(kNotStandard));
  }
  return onError();
}

}  // namespace

Korvi::LogType getLogType(const std::string& status) {
  if (status == kStatusComplete) return Korvi::LOG_BACKUP_TASK_COMPLETED;
  if (status == kStatusPartial) return Korvi::LOG_BACKUP_TASK_PARTIAL;
  if (status == kStatusCancel) return Korvi::LOG_BACKUP_TASK_CANCELLED;
  return Korvi::LOG_BACKUP_TASK_FAILED;
}

BackupHandler::BackupHandler(ChainBuilder builder)
    : builder_(std::move(builder)), context_(std::make_unique<BackupContext>()) {}

BackupHandler::~BackupHandler() {
  IOController::getInstance().close();
  if (assertion_ != 0 && Platform::currentPower().releaseAssertion(assertion_) != 0) {
    BACKUP_LOG_WARN(backup_log::kRunComponent, "fail to release assertion %u\n", assertion_);
  }
}

int BackupHandler::handle(BackupRestoreEvent& event) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Backup handler start to handle event by jobs\n");
  context_->setEventInfo(event, false);
  if (backup_jobs::earlierReportTaken(event)) {
    // The service holds the run's outcome already: ended as it recorded it, neither run nor reported again.
    BACKUP_LOG_INFO(backup_log::kRunComponent, "Backup ended by its earlier attempt's report, nothing to run\n");
    cleanUp();
    return EVENT_ACTION_DONE;
  }
  const auto type = static_cast<EventType>(event.event_type);
  std::unique_ptr<Job> chain;
  const int response = guarded(
      context_.get(), "backup run", [&] { return prepareAndRun(type, chain); }, [] { return JobResponse::Error; });

  event = context_->getEventInfo();
  const ServiceAbortReason reason = BackupDataManager::getInstance().getServiceAbortReason();
  if (reason != ABORT_REASON_NONE) {
    event.abort_reason = reason;
    context_->setEventInfo(event, true);
  }

  int result = EVENT_ACTION_NO_WAIT;
  switch (response) {
    case JobResponse::Retry:
    case JobResponse::RetryError: result = EVENT_ACTION_RETRY; break;
    case JobResponse::Disconnect: result = EVENT_ACTION_DISCONNECTED; break;
    case JobResponse::Postpone: result = EVENT_ACTION_CUSTOM_WAIT; break;
    case JobResponse::WaitResume: result = EVENT_ACTION_RESUME_LATER; break;
    case JobResponse::Abort:
      cleanUp();
      result = EVENT_ACTION_DONE;
      break;
    default:
      // A report that failed by escaping would fail again on every retry: the run ends here.
      result = guarded(
          context_.get(), "backup report", [&] { return syncToServer(response); }, [] { return EVENT_ACTION_DONE; });
      if (result == EVENT_ACTION_NO_WAIT || result == EVENT_ACTION_DONE) cleanUp();
      break;
  }
  return result;
}

int BackupHandler::prepareAndRun(EventType type, std::unique_ptr<Job>& chain) {
  if (eventHasCancelled()) return JobResponse::Cancel;
  if (initialize() < 0) return JobResponse::Error;
  if (builder_) chain.reset(builder_(type));
  if (beforeHandle() < 0) return JobResponse::Error;
  return chain ? chain->handle(context_.get()) : JobResponse::Done;
}

void BackupHandler::cleanUp() {
  guarded(
      context_.get(), "backup clean-up", [this] { return afterHandle(); }, [] { return -1; });
}

bool BackupHandler::eventHasCancelled() {
  if (!BackupRestoreEventList::getInstance().isRunningTaskCancelled()) return false;
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Backup is cancelled occurred by server\n");
  const int64_t id = context_->getEventInfo().snapshot_id;
  SnapshotInfo snapshot;
  if (SystemDB::getSnapshotByID(id, snapshot) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get snapshot info by id '%lld'\n",
                     static_cast<long long>(id));
  } else {
    context_->setSnapshotInfo(snapshot, false);
  }
  return true;
}

int BackupHandler::initialize() {
  setServiceStatus(SERVICE_STATUS_BACKUP_STARTING, Json::Value());
  const uint64_t started = context_->getSnapshotInfo().device_spec.snapshot_start_time;
  BackupDataManager::getInstance().setTransferStartTime(started != 0 ? static_cast<int64_t>(started)
                                                                     : tolvkit::getSystemTimestamp().tv_sec);
  return 0;
}

int BackupHandler::beforeHandle() {
  if (IOController::getInstance().init(Paths::getInstance().getWorkingSpacePath(), true) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot init iocontroller");
    Helper::handleBackupError(context_.get(), "init_kext", Korvi::Agent::KextInitFailed("cannot init iocontroller"), 1);
    ClientLogService::getInstance().insertActivityLog(Korvi::LOG_BACKUP_FAILED_KEXT_DISABLED, Json::Value(), false,
                                                      true);
    NotificationHelper::getInstance().pushTypeNotification(kNotificationKextNotLoaded);
    return -1;
  }
  std::string container;
  if (getSystemContainerIdentifier(container) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "cannot get system disk identifier");
    return -1;
  }
  if (doFreeSpaceCheck(container) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "free space not enough!");
    Helper::handleBackupError(context_.get(), "free space not enough detect by agent", tolvkit::exception::NoSpace(""),
                              0);
    return -1;
  }
  if (Platform::currentPower().createAssertion(kAssertionType, kAssertionLevelOn, kAssertionName, assertion_) != 0) {
    BACKUP_LOG_WARN(backup_log::kRunComponent, "fail to create assertion NetworkClientActive");
  } else {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "create assertion NetworkClientActive success");
  }
  if (createDefaultSkipVolume() < 0) return -1;
  return 0;
}

Json::Value BackupHandler::packBackupFinishRequest(int response) {
  int clientStatus = kClientComplete;
  if (response == JobResponse::Fail || response == JobResponse::Error) {
    clientStatus = kClientError;
  } else if (response == JobResponse::Cancel) {
    clientStatus = kClientCancel;
  } else if (context_->getStatus() == "partial") {
    clientStatus = kClientPartial;
  }
  const ConnectionInfo connection = ConnectionManager::getInstance()->heldConnection().value_or(ConnectionInfo{});

  Json::Value body(Json::objectValue);
  body["client_status"] = clientStatus;
  body["device_id"] = Json::UInt64(connection.device_id);
  body["version_id"] = Json::Int64(context_->getEventInfo().version_id);
  if (clientStatus == kClientError || clientStatus == kClientCancel) {
    const BackupContext::BackupError error = context_->getBackupError();
    body["errno"] = error.code;
    body["error_msg"] = error.message;
    body["exception"] = error.exception;
  }
  return body;
}

int BackupHandler::syncToServer(int response) {
  const BackupRestoreEvent event = context_->getEventInfo();
  if (event.running_task_id == 0) return EVENT_ACTION_NO_WAIT;
  SnapshotInfo snapshot = context_->getSnapshotInfo();
  const Json::Value finish = packBackupFinishRequest(response);
  const int clientStatus = finish["client_status"].asInt();
  BackupDataManager& manager = BackupDataManager::getInstance();

  bool skewSeen = false;
  for (;;) {
    try {
      if (clientStatus == kClientComplete || clientStatus == kClientPartial) {
        Json::Value deviceRecord(Json::objectValue);
        deviceRecord["running_task_id"] = Json::UInt64(event.running_task_id);
        deviceRecord["snapshot_info"] = snapshot.toDeviceSpecJson();
        Json::Value ignored;
        Korvi::APIService::getInstance()->send<Korvi::API::UploadDeviceSpec>(deviceRecord, ignored);
      }
      Json::Value reply;
      Korvi::APIService::getInstance()->send<Korvi::API::BackupFinish>(finish, reply);
      const std::string status = statusWord(backup_jobs::replyUInt64(backup_jobs::replyData(reply), "backup_status"));
      if (event.event_type == EVENT_TYPE_BACKUP) snapshot.status = status;
      break;
    } catch (const Korvi::Authentication::TimeSkew&) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "encounter time skew error\n");
      if (manager.isServiceAbort()) return EVENT_ACTION_RETRY;
      skewSeen = true;
      Json::Value data;
      data["error"]["code"] = kTimeSkewErrorCode;
      setServiceStatus(SERVICE_STATUS_IDLE, data);
      tolvkit::sleep(kRetrySeconds);
    } catch (const Korvi::Authentication::RoleInvalid&) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "role invaild");
      return EVENT_ACTION_DONE;
    } catch (const tolvkit::exception::AccountSuspended&) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "account been suspend");
      return EVENT_ACTION_DONE;
    } catch (const Korvi::Http::Exception& e) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "exception: %s", e.what());
      if (!Korvi::httpExceptionShouldRetry(e)) return EVENT_ACTION_DONE;
      if (manager.isServiceAbort()) {
        const ServiceAbortReason reason = manager.getServiceAbortReason();
        return reason == ABORT_REASON_NONE || reason == ABORT_REASON_STOPPED ? EVENT_ACTION_RETRY : EVENT_ACTION_DONE;
      }
      tolvkit::sleep(kRetrySeconds);
    } catch (const tolvkit::exception::Exception& e) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "exception: %s", e.what());
      return EVENT_ACTION_RETRY;
    }
  }
  if (skewSeen) setServiceStatus(SERVICE_STATUS_BACKING_UP, Json::Value());
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Snapshot '%lld' status is '%s'\n", static_cast<long long>(snapshot.id),
                  snapshot.status.c_str());
  ClientLogService::getInstance().insertActivityLog(getLogType(snapshot.status), Json::Value(), false, true);
  sendFinishNotification(snapshot.status);
  if (snapshot.id != 0 && context_->setSnapshotInfo(snapshot, true) != 0) {
    BACKUP_LOG_ERROR(
        backup_log::kRunComponent,
        "Failed to update snapshot info, but status already on server, won't be base version in next backup. id "
        "'%lld'\n",
        static_cast<long long>(snapshot.id));
  }
  return EVENT_ACTION_NO_WAIT;
}

void BackupHandler::sendFinishNotification(const std::string& status) {
  Notification notification;
  notification.action_type = kNotificationActionOpenApp;
  notification.type = status == kStatusComplete ? kNotificationBackupComplete : kNotificationBackupEnded;
  if (status == kStatusPartial) notification.data["status"] = kClientPartial;
  if (status == kStatusError) notification.data["status"] = kClientError;
  if (status == kStatusCancel) notification.data["status"] = kClientCancel;
  NotificationHelper::getInstance().pushNotification(notification);
}

int BackupHandler::afterHandle() {
  const BackupRestoreEvent event = context_->getEventInfo();
  if (event.running_task_id == 0) return 0;
  GlobalStream::getInstance().teardown();
  Cache::KVService& settings = Cache::KVService::getInstance();
  settings.set(Cache::KVService::KEY_BACKED_UP, "1");
  const bool abnormalExit = context_->getBackupError().exception == "Korvi::Agent::ServiceAbnormallyExit";
  settings.set(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, abnormalExit ? "1" : "0");
  SystemDB::removeResumeInfo(event.running_task_id);
  BACKUP_LOG_INFO(backup_log::kRunComponent, "%s",
                  BackupDataManager::getInstance().getRunningTaskPerformanceData().toJsonString().c_str());
  return 0;
}
