#include <korvi-daemon/backup_jobs/prepare_snapshot_job.h>

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/exception/exception.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/backup_jobs/run_ids.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/snapshot/snapshot_remap.h>
#include <korvi-daemon/snapshot/snapshot_run.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

constexpr int32_t kSystemEventTrigger = 3;

// The snapshot-missing handler decides what becomes of a snapshot that is gone.
int handOverLostSnapshot(BackupContext* ctx, const SnapshotInfo& record, const BackupRestoreEvent& event,
                         const std::string& volumeName) {
  BACKUP_LOG_ERROR(backup_log::kRunComponent, "BackupHandler: remapSnapshot failed");
  Json::Value body(Json::objectValue);
  body["volume_name"] = volumeName;
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_VOLUME_SNAPSHOT_NOT_FOUND, body, true, true);
  ctx->setSnapshotInfo(record, false);
  ctx->setEventInfo(event, false);
  const std::unique_ptr<BaseErrorHandler> handler =
      Helper::createErrorHandler(Helper::ErrorHandleType::SnapshotMissing);
  if (handler && handler->handle(ctx, tolvkit::exception::Exception("%s", ""), 0) >= 0) return JobResponse::Retry;
  return JobResponse::Error;
}

int remapStored(BackupContext* ctx, SnapshotInfo& record, BackupRestoreEvent& event) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, ".-remapSnapshot");
  if (!Snapshot::needBackup(record)) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "no volume / internal need to backup");
    return JobResponse::Error;
  }
  std::string volumeName;
  if (Snapshot::remapSnapshot(ctx, record, volumeName) < 0) return handOverLostSnapshot(ctx, record, event, volumeName);
  BACKUP_LOG_INFO(backup_log::kRunComponent, ".-remapSnapshot done");
  if (ctx->setSnapshotInfo(record, true) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "failed to set snapshot info in database\n");
    return JobResponse::Error;
  }
  if (ctx->setEventInfo(event, true) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "failed to set event info in database\n");
    return JobResponse::Error;
  }
  return JobResponse::Done;
}

int takeNew(BackupContext* ctx, const BackupRestoreEvent& event) {
  insertTaskStartLog(event);
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_RETRIEVING_DEVICE_INFO,
                                                    backup_jobs::runIdsLogBody(ctx->getEventInfo()), true, true);
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_TAKING_SNAPSHOT,
                                                  Json::Value());
  BACKUP_LOG_INFO(backup_log::kRunComponent, ".-runSnapshot");
  if (Snapshot::runSnapshot(ctx) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "BackupHandler: snapshot failed");
    return JobResponse::Error;
  }
  BACKUP_LOG_INFO(backup_log::kRunComponent, ".-runSnapshot done");
  return JobResponse::Done;
}

}  // namespace

void insertTaskStartLog(const BackupRestoreEvent& event) {
  Json::Value body(Json::objectValue);
  body["trigger_type"] = event.trigger_type;
  body["trigger_event"] = event.trigger_event;
  const Korvi::LogType type =
      event.trigger_type == kSystemEventTrigger ? Korvi::LOG_BACKUP_TASK_TRIGGERED : Korvi::LOG_BACKUP_TASK_STARTED;
  ClientLogService::getInstance().insertActivityLog(type, body, false, true);
}

int PrepareSnapshotJob::handle(BackupContext* ctx) {
  BackupRestoreEvent event = ctx->getEventInfo();
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Prepare snapshot job\n");
  std::vector<SnapshotInfo> rows;
  if (SystemDB::getSnapshotList(event.main_account_id, rows) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get snapshot list\n");
    return JobResponse::Error;
  }
  // An earlier attempt of this version took snapshots that are still good.
  SnapshotInfo record;
  for (const SnapshotInfo& row : rows) {
    if (row.version_id == event.version_id && row.error == SnapshotInfo::SnapshotError::None) {
      event.snapshot_id = row.id;
      record = row;
      break;
    }
  }
  const int response = record.id != 0 ? remapStored(ctx, record, event) : takeNew(ctx, event);
  if (response != JobResponse::Done) return response;
  BACKUP_LOG_INFO(backup_log::kRunComponent, ".-Prepare snapshot job success");
  return doNext(ctx);
}
