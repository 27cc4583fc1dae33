#include <korvi-daemon/backup/error_handler.h>

#include <cerrno>
#include <utility>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

using backup_log::kErrorComponent;

constexpr int kNoActivityLog = 0;

// Looked up by the exact class name, in this order.
const std::pair<const char*, int> kErrorActivityLogs[] = {
    {"tolvkit::exception::TimeSkewError", Korvi::LOG_BACKUP_FAILED_DEVICE_TIME},
    {"tolvkit::exception::FsReadonly", Korvi::LOG_REASON_READ_ONLY_FS},
    {"tolvkit::exception::IOError", Korvi::LOG_REASON_LOCAL_IO_ERROR},
    {"tolvkit::exception::DataCorrupt", Korvi::LOG_REASON_LOCAL_FILE_CORRUPTED},
    {"tolvkit::exception::NetworkError", Korvi::LOG_REASON_CANNOT_CONNECT},
    {"tolvkit::exception::NoSuchAddress", Korvi::LOG_REASON_NAME_RESOLUTION},
    {"tolvkit::exception::Unauthorized", Korvi::LOG_REASON_AUTHENTICATION},
    {"tolvkit::exception::RequestTimeout", Korvi::LOG_REASON_SERVICE_TIMEOUT},
    {"tolvkit::exception::QuotaExceeded", Korvi::LOG_REASON_STORAGE_LIMIT},
    {"tolvkit::exception::NotEnoughMemory", Korvi::LOG_REASON_NO_MEMORY},
    {"tolvkit::exception::NoSpace", Korvi::LOG_REASON_NO_LOCAL_SPACE},
    {"tolvkit::exception::NoQuota", Korvi::LOG_REASON_QUOTA_EXCEEDED},
    {"tolvkit::exception::NoPerm", Korvi::LOG_REASON_NO_LOCAL_PERMISSION},
    {"tolvkit::exception::server::AgentCapabilitiesNotSupported", Korvi::LOG_REASON_AGENT_UPDATE_NEEDED},
    // The service already knows the account is suspended.
    {"tolvkit::exception::AccountSuspended", kNoActivityLog},
    {"Korvi::Agent::SecureTokenAccessFailed", Korvi::LOG_BACKUP_FAILED_SECURE_TOKEN},
};

}  // namespace

int CollectBackupErrorHandler::handle(BackupContext* ctx, const tolvkit::exception::Exception& e, int code) {
  BackupContext::BackupError error;
  error.code = code != 0 ? code : errno;
  error.message = e.what();
  error.exception = e.getExceptionName();
  ctx->setBackupError(error);
  for (const auto& [name, logType] : kErrorActivityLogs) {
    if (error.exception != name) continue;
    if (logType != kNoActivityLog) {
      ClientLogService::getInstance().insertActivityLog(static_cast<Korvi::LogType>(logType), Json::Value(), true,
                                                        true);
    }
    return 0;
  }
  BACKUP_LOG_ERROR(kErrorComponent, "internal error excetion\n");
  return 0;
}

int SnapshotMissingHandler::handle(BackupContext* ctx, const tolvkit::exception::Exception&, int) {
  return ctx->modifyForRetakeSnapshot(SnapshotInfo::SnapshotError::SnapshotMissing);
}

int DeviceSpecInConsistencyHandler::handle(BackupContext* ctx, const tolvkit::exception::Exception&, int) {
  return ctx->modifyForRetakeSnapshot(SnapshotInfo::SnapshotError::DeviceSpecInconsistent);
}

namespace Helper {

std::unique_ptr<BaseErrorHandler> createErrorHandler(ErrorHandleType type) {
  switch (type) {
    case ErrorHandleType::CollectBackupError: return std::make_unique<CollectBackupErrorHandler>();
    case ErrorHandleType::SnapshotMissing: return std::make_unique<SnapshotMissingHandler>();
    case ErrorHandleType::DeviceSpecInConsistency: return std::make_unique<DeviceSpecInConsistencyHandler>();
  }
  return nullptr;
}

void handleBackupError(BackupContext* ctx, const std::string& action, const tolvkit::exception::Exception& e,
                       int code) {
  // The log line below may change errno; the error is the caller's.
  const int callerErrno = errno;
  BACKUP_LOG_INFO(kErrorComponent, "action: %s throw exception: %s\n", action.c_str(), e.what());
  std::unique_ptr<BaseErrorHandler> handler = createErrorHandler(ErrorHandleType::CollectBackupError);
  errno = callerErrno;
  handler->handle(ctx, e, code);
}

}  // namespace Helper
