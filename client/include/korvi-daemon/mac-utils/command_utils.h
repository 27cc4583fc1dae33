// Free helpers the disk-layout, snapshot and image-backup code share: disk identifiers and
// their numbers, volume-group names, version and size mappings, APFS volume roles, renaming,
// deleting and finding the blessed APFS snapshot of a mounted volume (through the platform's
// APFS snapshot calls), and the diskutil lookups of snapshot names and UUIDs, the root
// container and a container's free space.
//
// None keeps state or throws; all may be called from any thread. Failures are logged and
// reported in the result. The snapshot lookups wait on the core time seam.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

class PropertyList;
struct APFSVolumeGroup;

// The disk and partition numbers of "disk3s5" (3, 5). Only the runs of digits found change
// their number: "disk12" leaves `partition` as it was, a text without digits leaves both, so
// callers preset -1 and test for it. A run of digits beyond int refuses the text: neither changes.
void parseIdentifier(const std::string& identifier, int& disk, int& partition);
// "disk<disk>" and, unless partition is -1, "s<partition>".
std::string getIdentifier(int disk, int partition);
// "/dev/" + getIdentifier().
std::string getDevicePath(int disk, int partition);
// The group's volume names in order, joined by ", ".
std::string getVolumeNameList(const APFSVolumeGroup& group);
// 10 → 1, 11 → 2, 12 → 3, 13 → 4 (the major version of "12.6.1"); anything else 0.
int getMacVersion(const std::string& version);
// The size of the virtual disk that receives a copy of a container of `size` bytes.
uint64_t containerSizeToTemplateSize(uint64_t size);
// ORs the APFS superblock value of role `roleName` ("Data" 0x40, ...) into `roles`; an
// unknown name changes nothing and logs an error.
void addVolumeRoles(const std::string& roleName, int& roles);
// The role set of the "Roles" array of one volume's property list (0 without one).
int fillVolumeRoles(const PropertyList& volume);
// Debugging pause: waits until /tmp/stop exists (on the platform root), then removes it.
void wait_for_file();

// Renames snapshot `oldName` of the volume mounted at `mountPath`: 0; -2 when no snapshot
// of that name exists; -1 for any other failure (the path cannot be opened, too).
int renameSnapshot(const std::string& oldName, const std::string& newName, const std::string& mountPath);
// Deletes snapshot `name` of the volume mounted at `mountPath`: 0 or -1.
int deleteSnapshot(const std::string& name, const std::string& mountPath);
// The blessed (booted) snapshot of the volume mounted at `mountPath` in `name`: five tries
// 10 s apart; false when none is found. `volume` only labels the messages.
bool getBlessedSnapshotId(const std::string& volume, const std::string& mountPath, std::string& name);

// The UUID of snapshot `snapshotName` on `volume` (a mount path or an identifier), "" when
// five listings 10 s apart do not show it.
std::string getSnapshotUuidFromId(const std::string& volume, const std::string& snapshotName);
// The name of the snapshot with `snapshotUuid`, likewise.
std::string getSnapshotIdFromUuid(const std::string& volume, const std::string& snapshotUuid);
// The whole disk of the container that holds the root volume (disk3): 0, or -1.
int getSystemContainerIdentifier(std::string& identifier);
// (low mark, minimum) of free bytes a container of the given total size should keep.
using FreeSpaceThresholds = std::function<std::pair<uint64_t, uint64_t>(uint64_t total)>;
// 2 when `container`'s free space is below the minimum, 1 when below the low mark, else 0.
// Without thresholds the minimum is the smaller of 1% of the total and 5 GiB and there is no
// low mark. A listing that fails or shows no capacity counts as enough space (0).
int doFreeSpaceCheck(const std::string& container, const FreeSpaceThresholds& thresholds = {});
