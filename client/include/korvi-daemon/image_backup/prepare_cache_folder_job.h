// The step of a backup run that gives every image of the run a cache folder on the cache volume
// before it is copied. The folder of an image an earlier try of the run finished stays as it is;
// any other is made anew: a clone of the base backup's folder when the base snapshot still fits
// the disks (same container size, same volumes and roles, the snapshot still there), the base
// folder is recorded with digests, the clone chain is below its limit and the image's change
// tracking may be reused; otherwise an empty folder, so that the image is copied in full. A base
// that was expected but does not fit is reported to the user (activity log 7094). The run's
// record keeps each image's count of consecutive clones (a new folder every 20th backup).
#pragma once

#include <set>
#include <string>

#include <korvi-daemon/backup/job.h>

class BackupRestoreEvent;
class SnapshotInfo;
struct APFSContainer;
struct APFSVolume;
struct APFSVolumeGroup;

// Runs on the backup/restore worker thread like every job; one handle at a time. Never throws.
// Results: the rest of the chain's, or Error at the first failure (folders already prepared stay
// and are made anew by the next try).
class PrepareCacheFolderJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;

 private:
  // What the base check found of an image.
  struct BaseCheck {
    bool usable = false;    // the base snapshot still fits
    bool expected = false;  // the image has a local base record
    bool refLimit = false;  // the clone chain is at its limit
  };

  // Both fill `check` and update the image's reference counts in `record`: 0, or -1 after an
  // ERROR line when the record's or the base's images do not name the image or the base record
  // cannot be read.
  static int checkVolumeGroupBase(SnapshotInfo& record, const APFSContainer& container, const APFSVolumeGroup& group,
                                  BaseCheck& check);
  static int checkVolumeBase(SnapshotInfo& record, const APFSContainer& container, const APFSVolume& volume,
                             BaseCheck& check);
  // Clones the base folder onto `target` or makes it empty (mode 0755); 0 or -1.
  int cloneOrCreateFolder(const SnapshotInfo& record, const std::string& mountPath, const std::string& imageKey,
                          const std::string& target, const BaseCheck& check, bool retry) const;

  std::set<std::string> recordedFolders_;
};
