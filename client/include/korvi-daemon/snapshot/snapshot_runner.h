// Takes the snapshots of one backup run: every volume and volume group that the disk analysis
// selected (type Backup) gets a snapshot named "com.tolvern.korvibackup.<uuid>", a group one
// name for all its members. Volumes that are not mounted are mounted for their snapshot and
// unmounted again. Each failed volume or group is marked SnapshotFail and the walk goes on;
// failures to report become activity logs (stored and uploaded). A runner serves one call of
// snapshot() on one thread; nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/snapshot/snapshot_controller.h>
#include <korvi-daemon/system_db/backup_restore_event.h>
#include <korvi-daemon/utility/log_type.h>

class BackupContext;
class SnapshotInfo;

enum class SnapshotErrorType : int32_t {
  None = 0,
  Failed = 1,            // another failure, or failures of different kinds
  NoVolume = 2,          // nothing in the layout is selected
  NoSpace = 3,           // creation refused with ENOSPC
  NoFullDiskAccess = 4,  // the mount point could not be opened (EPERM)
};

// The prefix of every snapshot name the daemon creates.
inline constexpr const char* kSnapshotNamePrefix = "com.tolvern.korvibackup.";

class SnapshotRunner {
 public:
  using InsertLogFn = std::function<int(Korvi::LogType, const Json::Value&, bool upload)>;

  // Copies the run's event from `context`.
  explicit SnapshotRunner(BackupContext& context);
  virtual ~SnapshotRunner();
  SnapshotRunner(const SnapshotRunner&) = delete;
  SnapshotRunner& operator=(const SnapshotRunner&) = delete;

  // Hooks around the run's snapshot step; 0 lets it go on.
  virtual int beforeSnapshot(const SnapshotInfo& snapshotRecord);
  virtual int afterSnapshot(const SnapshotInfo& snapshotRecord);

  // Snapshots every selected volume and group of `layout`, writing names, snapshot UUIDs and
  // types into it. 0: all taken; 2: some taken, some (a volume, a group member or a whole
  // group) failed; 1: none taken or none to take, with `error` and `message` set (only then).
  int snapshot(DiskLayout& layout, SnapshotErrorType& error, std::string& message);

  // The error entries by volume UUID: "error_code", "error_reason", "volume_name", "insert_log".
  const Json::Value& errors() const { return errors_; }

 private:
  bool snapshotAPFSVolumes(std::vector<APFSVolume>& volumes);
  bool snapshotAPFSVolumeGroups(std::vector<APFSVolumeGroup>& groups);
  bool snapshotAPFSVolume(APFSVolume& volume, const std::string& name);
  bool snapshotAPFSVolumeGroup(APFSVolumeGroup& group);
  bool takeSnapshot(const APFSVolume& volume, const std::string& mountPath, const std::string& name, bool insertLog);
  void insertLog(Korvi::LogType type, const Json::Value& body, bool upload);
  void recordMountFailure(APFSVolume& volume);

  BackupRestoreEvent event_;
  InsertLogFn insertLog_;
  std::unique_ptr<Snapshot::SnapshotController> controller_;
  CmdRunner cmdRunner_;
  int result_ = 0;
  bool allFailed_ = true;
  Json::Value errors_{Json::objectValue};
};
