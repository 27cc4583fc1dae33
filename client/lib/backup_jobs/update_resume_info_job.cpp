#include <korvi-daemon/backup_jobs/update_resume_info_job.h>

#include <stdexcept>
#include <string>

#include <json/value.h>

#include <tolvkit/exception/exception.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/json_utils.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

// From this many abnormal exits on, a stored resume is not trusted any more. A count that
// cannot be read is taken as that many.
constexpr int kAbnormalExitLimit = 2;

constexpr int32_t kAbortServiceStopped = 1;

// The number of abnormal exits; false when the setting cannot be read.
bool abnormalExitCount(int& count) {
  const std::string& key = Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES;
  std::string text;
  if (Cache::KVService::getInstance().get(key, text) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Cache::KVService get failed key: %s", key.c_str());
    return false;
  }
  count = 0;
  if (!text.empty()) {
    try {
      count = std::stoi(text);
    } catch (const std::logic_error&) {  // not a number, or beyond int
      BACKUP_LOG_WARN(backup_log::kRunComponent, "fail to convert '%s' to int, treat as %d", text.c_str(),
                      kAbnormalExitLimit);
      count = kAbnormalExitLimit;
    }
  }
  BACKUP_LOG_INFO(backup_log::kRunComponent, "abnormally_exit_times: %d", count);
  return true;
}

// The progress report is a courtesy: its failure never stops the run.
int reportProgress(BackupContext* ctx) {
  const Json::Value progress = ctx->getProgressJson();
  if (progress.isMember("total_progress")) {
    BackupDataManager::getInstance().setTransferProgress(progress["total_progress"].asDouble());
  }
  const std::optional<ConnectionInfo> connection = ConnectionManager::getInstance()->heldConnection();
  if (!connection) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get main account id");
    return JobResponse::Error;
  }
  BACKUP_LOG_INFO(backup_log::kRunComponent, "progress: %s", JsonUtils::ToString(progress).c_str());
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::UInt64(connection->device_id);
  try {
    Json::Value reply;
    Korvi::APIService::getInstance()->send<Korvi::API::ReportProgress>(params, progress, reply);
  } catch (const tolvkit::exception::Exception& e) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "exception: %s", e.what());
  }
  return JobResponse::Done;
}

}  // namespace

int UpdateResumeInfoJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Update resumeInfo job");
  const BackupRestoreEvent event = ctx->getEventInfo();
  // Only the first run after an abnormal exit sees it.
  BackupDataManager& state = BackupDataManager::getInstance();
  const bool abnormalExit = state.isServiceAbnormallyExit();
  state.setServiceAbnormallyExit(false);

  int exits = 0;
  if (!abnormalExitCount(exits)) return JobResponse::Error;
  bool resumed = false;
  if (SystemDB::hasResumeInfo(resumed, event.running_task_id) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to query ResumeInfo");
    return JobResponse::Error;
  }
  if (!resumed) {
    if (!ctx->initResumeInfo()) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to init resume info");
      return JobResponse::Error;
    }
    return doNext(ctx);
  }

  if (!ctx->getResumeInfoFromDB(event.running_task_id)) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get resume info from DB");
    return JobResponse::Error;
  }
  if (!ctx->initFromExistingResumeInfo()) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to init resume info");
    return JobResponse::Error;
  }
  const ResumeInfo resume = ctx->getResumeInfo();
  BACKUP_LOG_INFO(backup_log::kRunComponent, "found resume info: '%s'", JsonUtils::ToString(resume.toJson()).c_str());

  if (!resume.keep_resume || exits >= kAbnormalExitLimit) {
    SystemDB::removeResumeInfo(event.running_task_id);
    ClientLogService::getInstance().insertActivityLog(Korvi::LOG_BACKUP_CANCELLED_RESTART, Json::Value(), true, true);
    if (exits >= kAbnormalExitLimit) {
      Helper::handleBackupError(ctx, "UpdateResumeInfoJob",
                                Korvi::Agent::ServiceAbnormallyExit("cancel because of service abnormally exit"), 0);
    } else if (event.abort_reason == kAbortServiceStopped) {
      Helper::handleBackupError(ctx, "UpdateResumeInfoJob",
                                Korvi::Agent::ServiceRestart("cancel because of service stop"), 0);
    }
    return JobResponse::Cancel;
  }

  if (const int response = reportProgress(ctx); response != JobResponse::Done) return response;
  if (abnormalExit) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "service abnormally exit, return event to wait for a while");
    return JobResponse::WaitResume;
  }
  return doNext(ctx);
}
