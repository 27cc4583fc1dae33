// The snapshot step of a new backup version: reads the disk layout, lets the policy choose what is
// backed up, tells the user what is left out, snapshots the chosen volumes and groups, maps the
// base images, describes the device, and stores the finished snapshot record (a new row of the
// snapshot table) in the backup context, its row id in the run's event.
//
// Runs on the thread of the backup job chain; keeps no state between calls. Nothing throws: errors
// the service must see are recorded through Helper::handleBackupError, the rest are ERROR lines
// (component "snapshot"). Layout retries pause on the core time seam.
#pragma once

class BackupContext;
class VolumeInfoManager;
struct DiskLayout;

namespace Snapshot {

// 0 when the snapshots are taken and recorded; -1 on any failure. When it fails after snapshots
// were taken, the snapshots this call created are deleted again (nothing else would: clean-up
// works from stored records) and a row it had stored is removed.
int runSnapshot(BackupContext* ctx);

// Fills `layout` from the disks, clearing it and the manager before each of up to five attempts,
// with a 1 s pause after each failed one: 0, or -1 after the fifth failure.
int retryDiskLayoutInit(VolumeInfoManager& manager, DiskLayout& layout);

}  // namespace Snapshot
