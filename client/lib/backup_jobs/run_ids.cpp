#include <korvi-daemon/backup_jobs/run_ids.h>

namespace backup_jobs {

Json::Value runIdsLogBody(const BackupRestoreEvent& event) {
  Json::Value body(Json::objectValue);
  body["id"] = Json::UInt64(event.id);
  body["running_task_id"] = Json::UInt64(event.running_task_id);
  body["result_id"] = Json::UInt64(event.result_id);
  return body;
}

}  // namespace backup_jobs
