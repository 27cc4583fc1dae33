// Removes the daemon's APFS snapshots that backup-version records name and no longer need, and puts
// back the names that an interrupted volume-group backup borrowed from the system's sealed update
// snapshot. Snapshots no record names are never touched. Runs the system tools through its own
// command runner per step; not meant to run twice at once (two clean-ups could mount and unmount
// the same volume).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/snapshot/snapshot_controller.h>  // Snapshot::deleteSnapshots

class SnapshotInfo;

// Deletes the snapshots the records name on the volumes that still have them, skipping records that
// `keep` (may be empty) keeps; volumes mounted for it are unmounted again. False when the volumes
// could not be listed (nothing deleted).
bool removeTolvernSnapshots(const std::vector<SnapshotInfo>& records,
                            const std::function<bool(const SnapshotInfo&)>& keep);

// From the last record only: on the data volumes of groups backed up from a "com.apple.os.update-"
// snapshot, a snapshot still under the system's name is renamed back to the recorded name when its
// UUID is the recorded one, else deleted. True for an empty list; false when the volumes could not
// be listed.
bool removeOrRenameAppleSnapshots(const std::vector<SnapshotInfo>& records);
