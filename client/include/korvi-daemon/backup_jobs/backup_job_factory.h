// The chain of jobs that carries out one attempt at a backup event.
#pragma once

#include <korvi-daemon/system_db/backup_restore_event.h>

class Job;

namespace Helper {

// For a backup (1): the fourteen jobs of a run linked head first (registration, base objects,
// snapshots, layout check, base snapshots, cache-folder and snapshot rotation, snapshot-row
// rotation, device record upload, resume information, dedup stream, cache folders, image pipeline,
// cache database); the caller owns the head, and releasing it releases the whole chain. Null for
// any other type, with nothing allocated. An allocation failure part-way releases the jobs made
// so far and propagates. Stateless; callable from any thread.
Job* createBackupJob(EventType type);

}  // namespace Helper
