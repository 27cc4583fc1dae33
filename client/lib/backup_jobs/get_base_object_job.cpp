#include <korvi-daemon/backup_jobs/get_base_object_job.h>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup_jobs/service_reply.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>

#include <korvi-daemon/backup/backup_log.h>

int GetBaseObjectJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Check if GetBaseObjectJob is done\n");
  BackupRestoreEvent event = ctx->getEventInfo();
  // Null, an empty array or an empty object: not fetched yet (or the service named none).
  if (!event.base_objects.empty()) return doNext(ctx);

  BACKUP_LOG_INFO(backup_log::kRunComponent, "Get base version and history list from server with specific task\n");
  if (event.event_type != EVENT_TYPE_BACKUP) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Not support event type\n");
    return JobResponse::Error;
  }
  const std::optional<ConnectionInfo> connection = ConnectionManager::getInstance()->heldConnection();
  if (!connection) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get main account id\n");
    return JobResponse::Error;
  }
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::UInt64(connection->device_id);
  Json::Value reply;
  try {
    Korvi::APIService::getInstance()->send<Korvi::API::GetBaseObject>(params, Json::Value(), reply);
  } catch (...) {
    return serviceErrorResponse();
  }

  // A missing wish reads as false: no snapshot reference asks for a full backup, and image
  // linking stays on unless the service turns it off.
  const Json::Value& data = backup_jobs::replyData(reply);
  event.full_backup = !backup_jobs::replyBool(data, "snapshot_reference");
  event.link_image = !backup_jobs::replyBool(data, "not_link_image");
  event.recreate_repo = backup_jobs::replyBool(data, "recreate_repo");
  // Later steps read it member by member; any other kind is no base at all.
  event.base_objects = backup_jobs::replyObject(data, "base_objects");
  if (event.full_backup) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "Korvi agent backend want Agent to do full backup this time");
  }
  if (!event.link_image) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "Korvi agent backend want Agent don't link dedup image this time");
  }
  if (event.recreate_repo) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "Korvi agent backend want Agent to recreate dedup repository this time");
  }
  if (ctx->setEventInfo(event, true) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to update event\n");
    return JobResponse::Error;
  }
  return doNext(ctx);
}
