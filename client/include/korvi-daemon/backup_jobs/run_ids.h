// The body of the activity logs that name a run: {"id", "running_task_id", "result_id"} of its
// event, each its full unsigned 64-bit value. Pure; safe on any thread.
#pragma once

#include <json/value.h>

#include <korvi-daemon/system_db/backup_restore_event.h>

namespace backup_jobs {

Json::Value runIdsLogBody(const BackupRestoreEvent& event);

}  // namespace backup_jobs
