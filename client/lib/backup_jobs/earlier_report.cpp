#include <korvi-daemon/backup_jobs/earlier_report.h>

#include <exception>
#include <optional>
#include <string>

#include <json/value.h>

#include <korvi-daemon/backup_jobs/service_reply.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/system_db/resume_info.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/backup/backup_log.h>

namespace backup_jobs {

namespace {

// The statuses the finish's answer stores in the version's snapshot record.
bool answeredComplete(const std::string& status) { return status == "complete" || status == "partial_success"; }

bool versionAnswered(const BackupRestoreEvent& event) {
  if (event.snapshot_id == 0) return false;
  SnapshotInfo snapshot;
  if (SystemDB::getSnapshotByID(event.snapshot_id, snapshot) != 0) return false;
  return snapshot.version_id == event.version_id && answeredComplete(snapshot.status);
}

bool everyImageComplete(uint64_t runningTaskId) {
  bool stored = false;
  if (SystemDB::hasResumeInfo(stored, runningTaskId) != 0 || !stored) return false;
  ResumeInfo resume;
  if (SystemDB::getResumeInfo(runningTaskId, resume) != 0 || resume.image_info_map.empty()) return false;
  for (const auto& [key, image] : resume.image_info_map) {
    if (image.offset != ImageResumeInfo::kCompleteOffset) return false;
  }
  return true;
}

// Whether the service lists the running task; nullopt when it cannot be asked.
std::optional<bool> serviceLists(uint64_t runningTaskId) {
  const std::optional<ConnectionInfo> connection = ConnectionManager::getInstance()->heldConnection();
  if (!connection) return std::nullopt;
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::UInt64(connection->device_id);
  Json::Value reply;
  try {
    Korvi::APIService::getInstance()->send<Korvi::API::GetRunningTasks>(params, Json::Value(), reply);
  } catch (const std::exception& e) {
    BACKUP_LOG_WARN(backup_log::kRunComponent, "cannot ask the service for its running tasks: %s", e.what());
    return std::nullopt;
  }
  const Json::Value& tasks = replyData(reply)["running_tasks"];
  if (!tasks.isArray()) return std::nullopt;
  for (const Json::Value& task : tasks) {
    if (replyUInt64(task, "id") == runningTaskId) return true;
  }
  return false;
}

}  // namespace

bool earlierReportTaken(const BackupRestoreEvent& event) {
  if (event.event_type != EVENT_TYPE_BACKUP || event.running_task_id == 0) return false;
  if (versionAnswered(event)) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "version %lld of running task %llu was answered complete before\n",
                    static_cast<long long>(event.version_id), static_cast<unsigned long long>(event.running_task_id));
    return true;
  }
  if (!everyImageComplete(event.running_task_id)) return false;
  if (serviceLists(event.running_task_id).value_or(true)) return false;
  BACKUP_LOG_INFO(backup_log::kRunComponent,
                  "running task %llu reached its finish report before and the service ended it since\n",
                  static_cast<unsigned long long>(event.running_task_id));
  return true;
}

}  // namespace backup_jobs
