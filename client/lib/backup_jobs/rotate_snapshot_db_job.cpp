#include <korvi-daemon/backup_jobs/rotate_snapshot_db_job.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup_jobs/service_reply.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

// Whether a base object names the version; the members as the service sent them, by name.
bool isBaseVersion(const Json::Value& baseObjects, int64_t versionId) {
  if (!baseObjects.isObject()) return false;
  for (const std::string& name : baseObjects.getMemberNames()) {
    // A missing or mistyped target reads as 0, which names only a row of version 0.
    if (backup_jobs::replyUInt64(baseObjects[name], "target_version_id") == static_cast<uint64_t>(versionId)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int RotateSnapshotDBJob::handle(BackupContext* ctx) {
  const BackupRestoreEvent event = ctx->getEventInfo();
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Rotate snapshot DB job\n");
  std::vector<SnapshotInfo> rows;
  if (SystemDB::getSnapshotList(event.main_account_id, rows) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get snapshots from DB with task id '%llu'\n",
                     static_cast<unsigned long long>(event.policy.policy_id));
    return JobResponse::Error;
  }
  for (const SnapshotInfo& row : rows) {
    if (row.id == event.snapshot_id || isBaseVersion(event.base_objects, row.version_id)) continue;
    BACKUP_LOG_INFO(backup_log::kRunComponent, "Remove snapshot record in DB with snapshot id '%lld'\n",
                    static_cast<long long>(row.id));
    // A row left behind is removed by the next run.
    SystemDB::removeSnapshot(row.id);
  }
  return doNext(ctx);
}
