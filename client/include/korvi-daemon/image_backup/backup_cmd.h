// Free checks beside the image backup driver. Two prepare an incremental copy: the base version's records of the
// group or volume an image holds, and the match of the current volumes with those records and with the volumes
// found on the target disk. Two work on an image's cache files: its hot read regions from the recorded read
// statistics, and an image file brought to a wanted size.
//
// Results: 0 or -1 after an ERROR line (component "running_task_backup"); nothing throws. No state of their own;
// any thread, one caller per set of maps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/image_backup/target_volume_info.h>
#include <korvi-daemon/mac-utils/disk_layout.h>

class BackupContext;
class SnapshotInfo;

namespace BackupCmd {

// By uuid: the base version's volume groups and volumes.
using BaseGroupMap = std::map<std::string, APFSVolumeGroup>;
using BaseVolumeMap = std::map<std::string, APFSVolume>;

// Fills `baseGroups` and `baseVolumes` with the base version's records of the backed-up groups and volumes of
// `container` that image `imageName` holds. 0 also when the image has no base (base snapshot id not positive) or a
// record is missing from the base (logged); -1 when the image is not among the record's base images or the base
// record cannot be read.
int getBaseContainerInfo(const SnapshotInfo& snapshotInfo, const APFSContainer& container, const std::string& imageName,
                         BaseGroupMap& baseGroups, BaseVolumeMap& baseVolumes);

// Gives each backed-up volume (or group member) of the image the target partition that holds its base copy: marks
// the target used and sets the number in the volume and in `context`. A group is copied by pairing its members with
// the base group's by position, so a group without a base record, with another member count, or whose base member
// is not on the target or no longer carries its snapshot fails: the numbers it gave are taken back and -1. A single
// volume without a base record or whose base partition is not on the target is left to a copy without a base; one
// whose base snapshot is gone from the target gives activity log 7094 and -1.
int checkTargetAndBaseContainer(BackupContext* context, const BaseVolumeMap& baseVolumes,
                                const BaseGroupMap& baseGroups, const std::string& imageName, APFSContainer& container,
                                TargetVolumeMap& targets);

// The image's hot read regions (offset, length) in offset order: the read counts of its recorded statistics summed
// per 64 KiB slot, at most the 9600 most read slots (ties to lower offsets), neighbouring slots merged. -1 when the
// records cannot be read.
int getDynamicIntervalCache(const std::string& imageId, std::vector<std::pair<uint64_t, uint64_t>>& intervals);

// Brings the file at `path` (a path of this system) to `size` bytes; `truncated` becomes true only when its size
// changed. -1 when it is missing or cannot be read or resized.
int checkAndResizeImageFile(const std::string& path, uint64_t size, bool& truncated);

}  // namespace BackupCmd
