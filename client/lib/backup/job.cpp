#include <korvi-daemon/backup/job.h>

#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <tolvkit/exception/classes.h>

#include <korvi-daemon/backup/backup_log.h>

int Job::doNext(BackupContext* ctx) {
  BackupDataManager& state = BackupDataManager::getInstance();
  const ServiceAbortReason reason = state.getServiceAbortReason();
  if (reason != ABORT_REASON_NONE && reason != ABORT_REASON_STOPPED) return JobResponse::Abort;
  if (state.isServiceAbort() || state.isAgentUpdating()) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "agent updating or aborting, return backup event");
    return JobResponse::Postpone;
  }
  return next_ ? next_->handle(ctx) : JobResponse::Done;
}

int serviceErrorResponse() {
  try {
    throw;
  } catch (const tolvkit::exception::AccountSuspended&) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "account been suspend\n");
    return JobResponse::Fail;
  } catch (const Korvi::Http::Exception& e) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "exception: %s\n", e.what());
    return Korvi::httpExceptionShouldNotRetry(e) ? JobResponse::Fail : JobResponse::RetryError;
  } catch (const tolvkit::exception::Exception&) {
    return JobResponse::RetryError;
  }
}
