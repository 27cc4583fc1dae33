/*
 * Resolves the base version named by each base image of the run's snapshot record into the id of a
 * stored snapshot record. The account's records are read from the system database and searched by
 * version id. The results are saved through the context, and the chain goes on only after both the
 * event and the snapshot are stored.
 */
#include <korvi-daemon/image_backup/get_base_snapshot_job.h>

#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

// Only a version whose backup ended with data in it has snapshots and cache folders to build on.
bool isFinishedVersion(const SnapshotInfo& record) {
  return record.status == "complete" || record.status == "partial_success";
}

}  // namespace

int GetBaseSnapshotJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Check if GetBaseSnapshotJob is done\n");
  const BackupRestoreEvent event = ctx->getEventInfo();
  SnapshotInfo record = ctx->getSnapshotInfo();
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Prepare base snapshot from DB\n");

  std::vector<SnapshotInfo> records;
  if (SystemDB::getSnapshotList(event.main_account_id, records) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get snapshot list\n");
    return JobResponse::Error;
  }
  if (event.event_type != EVENT_TYPE_BACKUP) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Not support event type\n");
    return JobResponse::Error;
  }

  // `base` refers into `record`, a local copy, so these edits last only through setSnapshotInfo
  // below.
  for (auto& [name, base] : record.base_images) {
    if (!event.link_image) {
      base.clear();
      continue;
    }
    const SnapshotInfo* found = nullptr;
    for (const SnapshotInfo& candidate : records) {
      if (candidate.version_id == base.base_version_id && isFinishedVersion(candidate)) {
        found = &candidate;
        break;
      }
    }
    // A base that is not found or not finished does not fail the job; the image just loses its
    // base.
    if (found == nullptr) {
      base.clear();
    } else {
      // A full backup keeps the entry but with snapshot id 0, unlike the entries cleared above.
      base.base_snapshot_id = event.full_backup ? 0 : found->id;
    }
  }

  if (ctx->setEventInfo(event, true) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to update event\n");
    return JobResponse::Error;
  }
  if (ctx->setSnapshotInfo(record, true) < 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to update snapshot\n");
    return JobResponse::Error;
  }
  return doNext(ctx);
}
