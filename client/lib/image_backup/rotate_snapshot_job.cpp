/*
 * Clears out the snapshots behind the account's stored records, then passes control on. Only a
 * failed read of the records ends the run; the results of both cleanups are dropped.
 */
#include <korvi-daemon/image_backup/rotate_snapshot_job.h>

#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/helper/snapshot_cleanup.h>
#include <korvi-daemon/image_backup/base_objects.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/backup/backup_log.h>

int RotateSnapshotJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Rotate snapshot job\n");
  const BackupRestoreEvent event = ctx->getEventInfo();

  std::vector<SnapshotInfo> records;
  if (SystemDB::getSnapshotList(event.main_account_id, records) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get snapshots from DB with task id '%llu'\n",
                     static_cast<unsigned long long>(event.policy.policy_id));
    return JobResponse::Error;
  }
  // With snapshot_id 9 and a base of version 3, record 9 and any record of version 3 are kept.
  // Only the first cleanup is given this test.
  const auto keep = [&event](const SnapshotInfo& record) {
    return record.id == event.snapshot_id || BaseObjects::namesVersion(event.base_objects, record.version_id);
  };
  // Best effort: snapshots left behind only hold space, and the next run tries again.
  (void)removeTolvernSnapshots(records, keep);
  (void)removeOrRenameAppleSnapshots(records);
  (void)ctx->setEventInfo(event, true);
  return doNext(ctx);
}
