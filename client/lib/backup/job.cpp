#include <korvi-daemon/backup/job.h>

#include <korvi-daemon/state/backup_data_manager.h>

#include "backup_log.h"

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
