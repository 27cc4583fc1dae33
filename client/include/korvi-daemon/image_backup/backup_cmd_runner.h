// The process-wide driver of the copy side of a macOS image backup: for one backup run it holds the run's context,
// one volume copier (ASRCmdRunner) per image still to be backed up, and the virtual disk of the image being copied.
// An image is one APFS volume or volume group of the run's snapshot record; its name is "<container uuid>_<member
// uuid>[_{<sequence>}].img" (ImageHelper).
//
// Results: int 0 or -1, and the run's PipelineResult; nothing throws. Log lines go to "running_task_backup".
// Thread-safety: the abort flag, the run result and the device's id are atomic and may be read and written from any
// thread; every other member is changed under the driver's mutex (init, backupImage, waitBackupImageDone, close) or
// by the one image thread while no other operation touches it. init and close only while no copy runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <korvi-daemon/image_backup/backup_cmd.h>
#include <korvi-daemon/image_backup/target_volume_info.h>
#include <korvi-daemon/mac-utils/asr_cmd_runner.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>

class BackupContext;
class SnapshotInfo;
struct APFSContainer;
struct APFSVolume;
struct APFSVolumeGroup;

// The outcome of one image.
enum class PipelineResult : int32_t {
  None = 0,      // the copy runs or has not started
  Canceled = 1,  // the abort flag was raised
  Done = 2,      // copied and its disk removed
  Failed = 3,    // not to be retried: a bad name, an unknown container, a copy that needs Full Disk Access
  Retry = 4,     // any other failure; counted against the image's retry limit
};

class BackupCmdRunner {
  // Tests reach the driver's copiers, last copy failure and container through it (korvi-daemon/testing).
  friend class BackupCmdRunnerPeer;

 public:
  // The one driver, created on first use.
  static BackupCmdRunner& getInstance();

  BackupCmdRunner();
  ~BackupCmdRunner();
  BackupCmdRunner(const BackupCmdRunner&) = delete;
  BackupCmdRunner& operator=(const BackupCmdRunner&) = delete;

  // Prepares a run on `context` (borrowed until close): a volume copier for each image of the snapshot record that
  // the resume record names and that is not complete, groups before volumes, and the cache volume's mount path from
  // the settings. -1 when the mount path cannot be read.
  int init(BackupContext* context);
  // Ends the run: the driver holds nothing of it afterwards.
  void close();

  // Starts the copy of image `imageName` on a thread of its own and returns at once; its outcome becomes the run
  // result. `cacheCbt`: the image's cache folder holds the previous version's disk, and an incremental copy is
  // made onto it. An image that init gave no volume copier is not started: the result is Failed at once.
  void backupImage(const std::string& imageName, bool cacheCbt);
  // Stops the copy (its disk completes its own requests first, so that a copy blocked on the disk ends too),
  // joins its thread, then flushes and releases the device. A copy that had reached Done keeps it. -1 when the
  // flush fails. Holds the driver's mutex throughout.
  int waitBackupImageDone(const std::string& imageName);
  // Hands the copiers' per-volume progress to the context in one call.
  void updateVolumeProgressToBackupContext();

  PipelineResult getBackupCmdResult() const { return result_.load(); }
  // The id of the disk the current image was published as, kept after its removal (its last requests may still
  // be in the pipeline) until the next disk or the end of the run; -1 before.
  int getImageDeviceId() const { return imageDeviceId_.load(); }
  bool isAbort() const { return abort_.load(); }

  // Records and reports a failed copy of `volumeName` (a volume's alias name, or a group's joined by ", "): the
  // run's error, an activity log and, for missing Full Disk Access, a user notification. A canceled copy (999)
  // only becomes the last result.
  void handleASRError(const ASRResult& result, const std::string& volumeName);

  // ---- the volumes of the target container (run on the image thread) ----

  // Adds every volume of the container disk to `targets`, with the snapshot names of those of no role, System or
  // Data (five listings one second apart while a list stays empty; the volume is kept without snapshots). -1 when
  // the listing fails, an identifier has no partition number or the run is aborted; what was added stays.
  int getTargetDiskVolumeInfo(TargetVolumeMap& targets);
  // After a full copy of `group`: lists the targets afresh and gives each member, in order, the first target (by
  // partition) of the member's role that holds the group's snapshot, in the member and in the context. -1 at the
  // first member without one, after the snapshot details of the member and of every target went to the command
  // log; the members after it keep their numbers.
  int updateVolumeGroupMapping(APFSVolumeGroup& group, TargetVolumeMap& targets);
  // Keeps the system's indexer and document-revisions store off the target volumes other than Preboot, VM and
  // Recovery. Always 0: each problem is a warning and the other volumes are still handled.
  int disableTargetVolumeUtils(const TargetVolumeMap& targets);

  // ---- the copy of a volume group (run on the image thread) ----

  // Copies `group` onto the container disk with the image's volume copier. Incremental (`cacheCbt`): one copy per
  // member from the base group's snapshot to the current one onto the member's target partition (a system
  // update's group copies its non-System members only); a group without a base group of as many members fails.
  // Full: one copy from the System member onto a new volume "Tolv_temp_volume", then the members are mapped onto
  // the target volumes (`targets` refilled, numbers set in the members and the context). A data member whose
  // snapshot has another name carries the group's name during the copy, on the source and on the target, and
  // gets its own back afterwards. 0, or -1 after an error line (failed copies also through handleASRError).
  int doVolumeGroupASR(bool cacheCbt, const std::string& imageName, APFSVolumeGroup& group,
                       const BackupCmd::BaseGroupMap& baseGroups, TargetVolumeMap& targets);

  // ---- the image's virtual disk (run on the image thread) ----

  // Publishes the disk for a container of `containerSize` bytes (the template size), its caches in the cache
  // folder `deviceName` of the cache volume (resumed with `cacheCbt`). -1 when the extension refuses.
  int addDevice(const std::string& imageName, const std::string& deviceName, uint64_t containerSize, bool cacheCbt);
  // The normal end of an image: unmounts, switches the disk to completing its own requests, waits (bounded) until
  // a running intake stage has popped every request queued before, and takes it out of the extension (the device
  // stays held until waitBackupImageDone). -1 when aborted (the disk stays in), when the disk's file systems were
  // still mounted or held after the forced unmount (their last writes would miss the image; the disk is taken out
  // all the same), when requests were still queued at the bound or the removal fails; 0 without a device.
  int removeDevice();
  // The end of a canceled image: a pause, the disk completes its own requests, unmounts with a fresh runner,
  // removal. -1 when the removal fails; 0 without a device.
  int abortDevice();

  // ---- the copy run (the image thread's body) and the copy of one volume ----

  // 0 when the run result became Done, else -1.
  int startBackup(const std::string& imageName, bool cacheCbt);
  // Copies `volume`: incremental from its base record's snapshot onto its target partition, or in full onto a new
  // volume "Tolv_temp_volume", whose partition becomes the volume's target (also in the context). 0 or -1.
  int doVolumeASR(bool cacheCbt, const std::string& imageName, APFSVolume& volume,
                  const BackupCmd::BaseVolumeMap& baseVolumes);

 private:
  // Back to holding no run. The caller holds mutex_ or is the only user.
  void clear();
  // The volume copier init gave the image of `imageName`; null when it gave none.
  ASRCmdRunner* asrRunnerOf(const std::string& imageName);
  // The abort flag, logged "backup is canceled" when raised.
  bool canceled();
  int copyGroupSinceBase(ASRCmdRunner& asr, const APFSVolumeGroup& group, const BackupCmd::BaseGroupMap& baseGroups);
  int copyGroupInFull(ASRCmdRunner& asr, APFSVolumeGroup& group, TargetVolumeMap& targets);
  // The copy steps from the device to its removal; they leave the run result None unless the copy is Done.
  void copyImage(const std::string& imageName, const std::string& deviceName, bool cacheCbt, const SnapshotInfo& record,
                 APFSContainer& container, const std::string& memberUuid);
  // The disk's read statistics as the image's dynamic-cache row; the newest four rows are kept.
  void recordReadStatistics(const std::string& imageId, int sequence);
  int takeDiskOut(int deviceId);

  std::atomic<bool> abort_{false};
  std::atomic<PipelineResult> result_{PipelineResult::None};
  BackupContext* context_ = nullptr;
  ASRResult lastAsrResult_{ASRResultCode::Success};
  std::mutex mutex_;
  std::atomic<int> imageDeviceId_{-1};
  // The disk held until the join flushes it, -1 for none; read by the join while the copy runs. Only its id: the
  // controller owns the device and may take it down first (its close), after which it no longer finds it.
  std::atomic<int> deviceId_{-1};
  CmdRunner cmdRunner_;
  std::string cacheVolumeMountPath_;
  std::future<int> imageThread_;
  std::map<std::string, std::unique_ptr<ASRCmdRunner>> asrRunners_;
  std::string containerDisk_;  // the APFS container on the virtual disk (disk6)
  std::string diskName_;       // the virtual whole disk
};
