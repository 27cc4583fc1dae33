// Re-maps the stored snapshot record of a resumed backup version onto the disks as they are now:
// finds every stored container, volume group, volume and physical store again by its key (uuid;
// a store by identifier), checks that each stored snapshot still exists (giving back its stored
// name when it was renamed), copies the current identifiers, mount paths and sizes into the record
// and marks what cannot be found as ResumeMismatch. A record item whose snapshot or backup had
// failed turns the run partial.
//
// In every pair `current` is read from the disks now, `stored` is the record's item, changed in
// place. A failure that loses something to back up is reported once through
// Helper::handleBackupError (action "remap snapshot") and names the volumes concerned in
// `errorVolumeName`; a false result can leave the record partly re-mapped. Runs on the thread of
// the backup job chain; log lines under "snapshot"; pauses on the core time seam; nothing throws.
#pragma once

#include <string>
#include <vector>

#include <korvi-daemon/mac-utils/disk_layout.h>

class BackupContext;
class SnapshotInfo;

namespace Snapshot {

// Reads the layout (five attempts, 1 s apart) and re-maps `info` onto it: 0, or -1.
int remapSnapshot(BackupContext* ctx, SnapshotInfo& info, std::string& errorVolumeName);
// Re-maps each stored container and replaces the record's disk images with the current ones.
bool remapDeviceSpec(BackupContext* ctx, SnapshotInfo& info, const DiskLayout& current, std::string& errorVolumeName);

bool remap(BackupContext* ctx, const APFSContainer& current, APFSContainer& stored, std::string& errorVolumeName);
bool remap(BackupContext* ctx, const APFSVolumeGroup& current, APFSVolumeGroup& stored, std::string& errorVolumeName);
bool remap(BackupContext* ctx, const APFSVolume& current, APFSVolume& stored, std::string& errorVolumeName);
bool remap(BackupContext* ctx, const PhysicalStore& current, PhysicalStore& stored, std::string& errorVolumeName);

// Whether snapshot `snapshotId` (with `snapshotUuid` when known) still exists on the volume,
// renaming it back when it carries another name. On false `reason` is "snapshot not found" or
// "rename snapshot fail". An empty `snapshotId` (nothing was snapshotted) is true.
bool remapAPFSSnapshot(const std::string& identifier, const std::string& mountPath, const std::string& snapshotId,
                       const std::string& snapshotUuid, std::string& reason);

// Whether the record selects anything (a group or stand-alone volume of type Backup).
bool needBackup(const SnapshotInfo& info);
// Whether the item is (or holds) something of type Backup; appends the alias names concerned.
bool needBackup(const APFSContainer& container, std::vector<std::string>& names);
bool needBackup(const APFSVolumeGroup& group, std::vector<std::string>& names);
bool needBackup(const APFSVolume& volume, std::vector<std::string>& names);
bool needBackup(const PhysicalStore& store, std::vector<std::string>& names);  // always false

// Type ResumeMismatch for the item and everything it holds; a physical store has no type.
void markAsResumeMismatch(APFSContainer& container);
void markAsResumeMismatch(APFSVolumeGroup& group);
void markAsResumeMismatch(APFSVolume& volume);
void markAsResumeMismatch(PhysicalStore& store);

}  // namespace Snapshot
