// Whether the service already took the finish report of an earlier attempt at a backup task, an attempt the daemon
// was stopped in before it had ended the task itself (the event and its resume row left behind). Such a task is
// done: running it again would write the committed version anew, and a second report would put an outcome that did
// not happen after the one the service recorded.
//
// Taken, as the local records say: the event's snapshot record, of its version, holds the service's answer to the
// finish ("complete" or "partial_success", stored only from that answer). Taken, as the service says: the attempt got
// to its report (every image of its resume row complete) and the service no longer lists the running task. The service
// is asked only in the second case.
//
// Errors: nothing throws; what cannot be read or asked counts as not taken, and the task runs as before. Called from
// the backup/restore worker's thread.
#pragma once

#include <korvi-daemon/system_db/backup_restore_event.h>

namespace backup_jobs {

bool earlierReportTaken(const BackupRestoreEvent& event);

}  // namespace backup_jobs
