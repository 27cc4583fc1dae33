#include <korvi-daemon/backup_jobs/backup_start_job.h>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup_jobs/service_reply.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

// A backup started by a system event; only then does the service hear which event it was.
constexpr int32_t kTriggerSystemEvent = 3;

}  // namespace

int BackupStartJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Check if BackupStartJob is done\n");
  BackupRestoreEvent event = ctx->getEventInfo();
  if (event.running_task_id != 0) {
    if (event.running_task_status == RUNNING_TASK_RUNNING) return doNext(ctx);
    BACKUP_LOG_DEBUG(backup_log::kRunComponent, "Wait for running task to become running\n");
    return JobResponse::Retry;
  }

  BACKUP_LOG_INFO(backup_log::kRunComponent, "Handshake with server to add backup task in job queue\n");
  const std::optional<ConnectionInfo> connection = ConnectionManager::getInstance()->heldConnection();
  if (!connection) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get main account id\n");
    return JobResponse::Error;
  }
  Json::Value body(Json::objectValue);
  body["trigger_type"] = event.trigger_type;
  body["device_id"] = Json::UInt64(connection->device_id);
  if (event.trigger_type == kTriggerSystemEvent) body["trigger_event"] = event.trigger_event;
  Json::Value reply;
  try {
    Korvi::APIService::getInstance()->send<Korvi::API::BackupStart>(body, reply);
  } catch (...) {
    return serviceErrorResponse();
  }

  const Json::Value& data = backup_jobs::replyData(reply);
  event.running_task_id = backup_jobs::replyUInt64(data, "running_task_id");
  BackupRestoreEventList::getInstance().updateRunningTaskId(event.id, event.running_task_id);
  event.version_id = static_cast<int64_t>(backup_jobs::replyUInt64(data, "version_id"));
  event.result_id = backup_jobs::replyUInt64(data, "result_id");
  if (ctx->setEventInfo(event, true) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to update event\n");
    return JobResponse::Error;
  }
  // The chain goes on only in a later attempt, once the service has the task running.
  return JobResponse::Retry;
}
