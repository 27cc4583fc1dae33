// The state of one backup run: its event, its snapshot record, its resume record (one entry per
// image: retries, opens, checkpoint, completion, volume progress), its status word and the error
// its finish request reports. The backup handler owns it; the jobs, the snapshot run, the image
// helpers, the error handlers and the image backup's threads borrow it by pointer for the run.
//
// Thread-safety: every public operation holds the context's one mutex for its whole run, database
// writes included, and calls no other public operation; getters return copies. Lock order: the
// context's mutex, then the system database's. Every change to the resume record is saved to the
// run's row of the system database's resume table so that an interrupted run can continue.
//
// Errors: nothing throws of its own. Failures give false or -1 after one ERROR line (component
// "running_task_backup"); changes made in memory before a failed save stay.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/system_db/backup_restore_event.h>
#include <korvi-daemon/system_db/resume_info.h>
#include <korvi-daemon/system_db/snapshot_info.h>

class BackupContext {
 public:
  // What the finish request of a failed run reports: "errno", "error_msg", "exception".
  struct BackupError {
    int32_t code = 0;
    std::string message;
    std::string exception;  // the full class name
  };

  // (image key, volume uuid, percent).
  using VolumeProgress = std::tuple<std::string, std::string, double>;

  BackupContext() = default;
  BackupContext(const BackupContext&) = delete;
  BackupContext& operator=(const BackupContext&) = delete;

  BackupPolicy getBackupPolicy();

  // With `save`, first writes the event's row (or the snapshot record's row); a failed write
  // leaves the held value unchanged and gives -1.
  int setEventInfo(const BackupRestoreEvent& event, bool save);
  BackupRestoreEvent getEventInfo();
  int setSnapshotInfo(const SnapshotInfo& snapshot, bool save);
  SnapshotInfo getSnapshotInfo();

  // "", "partial", "error" or "cancel"; a new word replaces the old whatever it was.
  void setStatus(const std::string& status);
  std::string getStatus();

  // Sets the target partition of the first volume (of groups first, then stand-alone, container
  // by container) with that identifier and saves the snapshot record.
  bool setTargetPartitionNumber(const std::string& identifier, int32_t number);

  // By image key. An unknown key counts as given up: not retried with changed-block tracking,
  // at its retry limit and complete.
  bool isRetryWithCBT(const std::string& imageKey);
  bool reachRetryLimit(const std::string& imageKey);
  void increaseRetryCount(const std::string& imageKey);
  bool isComplete(const std::string& imageKey);
  // Offset all ones and every tracked volume at 100; untracked (-1) volumes stay -1.
  bool setComplete(const std::string& imageKey);
  bool increaseOpenNumber(const std::string& imageKey);
  // Records the full object name's sequence as the image's checkpoint number, and `offset`.
  bool updateCheckpointInfo(const std::string& objectName, uint64_t offset);

  // Raises volume progress (never lowers it), then the total; saves only when something rose.
  // An entry naming an image or volume the record lacks (a record resumed from before a volume
  // joined its image) is skipped with a WARNING line.
  bool updateVolumeProgress(const std::vector<VolumeProgress>& progress);

  // The run's total percent: 90 parts the average of the tracked (non-negative) volumes, 100
  // without any, and 10 parts the share of complete images, all without any images. Pure.
  static double calculateTotalProgress(const ResumeInfo& resume);

  // A fresh image map from the snapshot record's images, added as the run's resume row.
  bool initResumeInfo();
  // After getResumeInfoFromDB: adds the images the loaded map lacks (loaded entries keep their
  // counters) and saves the map only when it added one.
  bool initFromExistingResumeInfo();
  bool getResumeInfoFromDB(uint64_t runningTaskId);
  ResumeInfo getResumeInfo();

  // Renames an image (full object names) in the snapshot record and saves the record.
  bool updateDeviceSpec(const std::string& oldName, const std::string& newName);

  // {"individual_progress": [{"alias_name", "identifier", "mount_path", "progress"}...],
  //  "total_progress", "delta_size": 0, "platform": "macOS"}; untracked volumes are left out.
  Json::Value getProgressJson();

  // A stored error of one of the classes the user must see first is kept for the rest of the
  // run (logged at INFO); any other stored error is replaced.
  void setBackupError(const BackupError& error);
  BackupError getBackupError();

  // Prepares the run for a second snapshot: the record marked "error" with `error`, the event's
  // snapshot and both checks reset, every image back to the start (open and checkpoint numbers
  // kept), the backup error cleared; saves the record, the event and, when there is one, the
  // resume row. 0, or -1 at the first failed step.
  int modifyForRetakeSnapshot(SnapshotInfo::SnapshotError error);

 private:
  // The caller holds mutex_.
  std::string imageKeysLocked() const;
  // The image's entry, or nullptr after the line that names the keys held.
  ImageResumeInfo* knownImageLocked(const std::string& imageKey);
  bool addImagesLocked(bool keepExisting, bool& changed);

  std::mutex mutex_;
  SnapshotInfo snapshot_;
  BackupRestoreEvent event_;
  ResumeInfo resume_;
  std::string status_;
  BackupError error_;
};
