#include <korvi-daemon/backup_jobs/file_restore_handler.h>

#include <json/value.h>

#include <korvi-daemon/backup/file_restore_workers.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

constexpr int kRestoreObjectsInFlight = 5;
constexpr int kRestorePollMillis = 300;
constexpr const char* kRestoreStatusError = "error";
constexpr const char* kRestoreStatusDisconnected = "disconnected";

}  // namespace

FileRestoreHandler::FileRestoreHandler() : ctx_(std::make_unique<FileRestoreContext>()) {}

FileRestoreHandler::~FileRestoreHandler() = default;

int FileRestoreHandler::handle(BackupRestoreEvent& event) {
  if (BackupRestoreEventList::getInstance().isRunningTaskCancelled()) {
    BACKUP_LOG_INFO(backup_log::kRestoreComponent, "Restore is cancelled or error occurred by server\n");
    return EVENT_ACTION_NO_WAIT;
  }
  if (event.running_task_status != RUNNING_TASK_RUNNING) {
    BACKUP_LOG_DEBUG(backup_log::kRestoreComponent, "Wait for running task to become running\n");
    return EVENT_ACTION_RETRY;
  }
  ctx_->setEventInfo(event);

  Json::Value body(Json::objectValue);
  body["destination"] = event.destination;
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_RESTORE_TASK_STARTED, body, false, true);

  BackupDataManager& data = BackupDataManager::getInstance();
  data.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_RESTORING, Json::Value());
  // The event carries the dedup stream token: only its masked form reaches the log.
  BACKUP_LOG_INFO(backup_log::kRestoreComponent, "Event info: %s\n", ctx_->getEventInfo().toLogString().c_str());

  startWorkers();

  data.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, Json::Value());
  data.clearTransferProgress();

  if (ctx_->getStatus() == kRestoreStatusDisconnected) {
    data.setDisconnected(true);
  } else if (!data.isServiceAbort() && !BackupRestoreEventList::getInstance().isRunningTaskCancelled()) {
    checkRestoreCompleted();
  }
  return EVENT_ACTION_NO_WAIT;
}

bool FileRestoreHandler::mustStop() {
  const std::string status = ctx_->getStatus();
  return status == kRestoreStatusError || status == kRestoreStatusDisconnected ||
         BackupDataManager::getInstance().isServiceAbort() ||
         BackupRestoreEventList::getInstance().isRunningTaskCancelled();
}

void FileRestoreHandler::startWorkers() {
  FileRestoreDownloadWorker download(ctx_.get());
  FileRestoreWriteFileWorker writeFile(ctx_.get());
  // Declared after its stages: it is destroyed first, waiting for its supervising task.
  PipelineManager pipeline;
  pipeline.pushWorker(&download);
  pipeline.pushWorker(&writeFile);
  pipeline.setProcessingObjectMax(kRestoreObjectsInFlight);
  pipeline.process();

  for (;;) {
    tolvkit::msleep(kRestorePollMillis);
    if (mustStop()) {
      pipeline.setAbort();
      if (pipeline.isFinished()) return;
      continue;
    }
    updateDoneIds();
    if (!pipeline.isFinished()) continue;
    // Activity logs of this attempt still queued for upload: wake the uploader and let it drain.
    if (UploadLogManager::getInstance().isUploading()) {
      ThreadCommunicator::getInstance().notifyNewLog();
      continue;
    }
    break;
  }
  updateDoneIds();
}

bool FileRestoreHandler::checkRestoreCompleted() { return true; }

int FileRestoreHandler::updateDoneIds() { return 0; }
