// Typed operations on the Mac's disks, volumes, disk images, snapshots and a few system
// settings. Each fills commands of the template table, runs them through the runner's own
// executor with fixed tries and time-outs, and maps what they print to a plain result: 0 on
// success and -1 on failure, a bool, or output parameters. Nothing here throws on a failed
// command; only a template key outside the table would (none is used).
//
// Disks, volumes and containers are named by BSD identifier without "/dev/" (disk4,
// disk3s5); functions that take a mount path say so.
//
// Thread-safety: one thread uses a runner at a time. Another thread may raise
// `executor`'s abort flag while an operation runs: the running command ends, every polling
// loop returns -1 at its next pass, and later commands fail unrun until the owner calls
// executor.init(). Every wait goes through the core time seam.
//
// ASRCmdRunner and LogCmdRunner derive from this class and use its executor and operations;
// it has no virtual operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/mac-utils/cmd_result.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/utility/log_type.h>

class Command;
class PropertyList;

// The activity log a failed mount leaves for the caller to record.
struct LogInfo {
  bool hasLog = false;
  Korvi::LogType logType{};  // meaningful only when hasLog
  Json::Value params;        // null until set, then an object
};

// One partition for CmdRunner::partitionDisk.
struct MacPartitionInfo {
  std::string name;    // the partition's volume name
  std::string format;  // a file-system personality diskutil accepts (APFS, JHFS+)
  uint64_t size = 0;   // bytes
};

// The lines of `text` split at line feeds: a final line feed adds no empty line, empty lines
// between line feeds stay, an empty text gives none.
std::vector<std::string> parseStringByLine(const std::string& text);

// Whether `pattern` occurs in the mount listing: 1 yes, 0 no, -1 the listing failed. Runs on
// a runner of its own, so no caller's abort flag stops it.
int checkMount(const std::string& pattern);

// The snapshot name of one entry of a snapshot-listing buffer ("" when it holds none). The
// entry must lie inside the buffer it came from.
std::string parseSnapshotId(const char* entry);

class CmdRunner {
 public:
  CmdRunner() = default;
  CmdRunner(const CmdRunner&) = delete;
  CmdRunner& operator=(const CmdRunner&) = delete;

  // Runs every command of this runner. Owners abort and reset it directly.
  Executor executor;

  // ---- property lists ----

  // Runs the filled `command` and parses its standard output into `plist`: 0, or -1 (failed
  // command, or output that is no property list; `plist` then stays as it was).
  int executeAndGetPropertyList(const Command& command, PropertyList& plist, int tries, int timeoutSeconds,
                                bool logCommand);
  // The string under top-level `key` of the command's property list in `value` ("" when
  // absent): 0; -1 and `value` untouched when the command or parse failed.
  int executeAndGetProperty(const Command& command, const std::string& key, std::string& value, int tries);

  // ---- disks, containers and volumes ----

  // "diskutil info -plist" of `disk` in `plist`.
  int getDiskInfo(const std::string& disk, PropertyList& plist);
  // One string of `disk`'s information ("" when absent).
  int getDiskProperty(const std::string& disk, const std::string& key, std::string& value, int tries);
  // Makes `disk` an APFS container (5 tries).
  int formatDiskAPFS(const std::string& disk);
  // Adds volume `name` to `container`; the new volume's identifier in `disk`. A tool that
  // names no new volume is a failure (-1, `disk` "").
  int createAPFSVolume(const std::string& container, const std::string& name, std::string& disk);
  // The same, then waits (10 passes of 500 ms) until the listing shows the volume's UUID.
  int createAPFSVolume(const std::string& container, const std::string& name, std::string& disk, std::string& uuid);
  int renameVolume(const std::string& volume, const std::string& newName);
  int deleteAPFSVolume(const std::string& volume);
  // Repartitions `disk` with a GPT scheme; each format, name and size is its own argument.
  int partitionDisk(const std::string& disk, const std::vector<MacPartitionInfo>& partitions);
  // Gives the HFS volume on `device` a new UUID; the tool's 253 counts as success.
  int updateHFSUuid(const std::string& device);
  // The container whose physical store is `disk`, polled 10 passes of 500 ms; `container` is
  // changed only on success.
  int getContainerDiskName(const std::string& disk, std::string& container);
  // The whole disk whose media name is `mediaName` in `disk`, its second slice in `volume`;
  // polled 30 passes of 500 ms.
  int getDiskNameFromMediaName(const std::string& mediaName, std::string& disk, std::string& volume);

  // ---- mounting and disk images ----

  // Unmounts the volume with device identifier `volume` (disk3s5, never a path), escalating
  // to forceUnmountVolume. 0 when it was not mounted.
  int unmountVolume(const std::string& volume);
  // Unmounts what is mounted at `mountPath`, escalating to forceUnmountVolume.
  int unmountPath(const std::string& mountPath);
  // Forced unmount (10 tries) of a device identifier or a mount path.
  int forceUnmountVolume(const std::string& target);
  // Unmounts every volume of whole disk `disk`, escalating to forceUnmountDisk.
  // `timeoutSeconds` 0: none.
  int unmountDisk(const std::string& disk, uint64_t timeoutSeconds);
  int forceUnmountDisk(const std::string& disk, uint64_t timeoutSeconds);
  // The mount point of `volume` in `mountPath`, mounting it when it has none (10 passes);
  // `mountedHere` is true only when this call mounted it. A locked encrypted volume fails at
  // once and leaves an activity log in getLogInfo().
  int getMountPathAndMount(const std::string& volume, std::string& mountPath, bool& mountedHere);
  int getMountPathAndMount(const std::string& volume, std::string& mountPath);
  // The same loop for the product's own HFS volume, clearing its mount before every retry.
  int mountDefaultHFS(const std::string& device, std::string& mountPath);
  // Attaches the raw image at `imagePath` without mounting it; its whole disk in `disk`.
  // `retry`: a partitioned image is detached and attached once more.
  int hdiutilAttachAndGetDiskName(const std::string& imagePath, std::string& disk, bool retry);
  // Detaches image disk `disk`, escalating to forceHdiutildetach.
  int hdiutildetach(const std::string& disk);
  int forceHdiutildetach(const std::string& disk);
  LogInfo getLogInfo() const { return logInfo_; }

  // ---- snapshots, boot policy and system settings ----

  // Appends the snapshot names of the volume mounted at `mountPath` to `names`; names read
  // before a failed listing stay.
  int listSnapshots(const std::string& mountPath, std::vector<std::string>& names);
  // The same for volume identifier `volume`, mounting it when needed (it stays mounted).
  // -1 only when it cannot be mounted.
  int getVolumeSnapshotList(const std::string& volume, std::vector<std::string>& names);
  // The same for `volume` already mounted at `mountPath`, which a caller has just read: the
  // volume's information is not read again. Logs what getVolumeSnapshotList logs; a failed
  // listing keeps what it read, as listSnapshots does.
  void getMountedVolumeSnapshotList(const std::string& volume, const std::string& mountPath,
                                    std::vector<std::string>& names);
  // Whether `volume` holds a snapshot named exactly `snapshotName`; false on every failure.
  // A volume mounted for the question is force-unmounted again.
  bool isVolumeHasSnapshot(const std::string& volume, const std::string& snapshotName);
  // The boot volume's device path (/dev/disk3s1s1).
  int getBootByBless(std::string& device);
  // The boot volume's APFS volume group UUID; `uuid` is changed only on success.
  int getBlessedVolumeGroupUuid(std::string& uuid);
  // False only when the boot policy says kernel extensions of other makers are disabled.
  bool check3rdPartyKextStatus();
  int disableSpotlightIndexing(const std::string& mountPath);
  int disableTimeMachineBackup(const std::string& path);
  int openMigrationAssistant();
  // 0 once a process whose `ps aux` line matches `name` (a grep pattern) shows up within the
  // executor's tries, else -1.
  int monitorProcess(const std::string& name, int tries, int timeoutSeconds, bool logCommand, bool oneLine);

 protected:
  // Runs a filled command with logging and one-line output.
  CmdResult run(const Command& command, int tries, int timeoutSeconds);
  // run(), then 0, or -1 with the error line "'<command>' failed with <code>".
  int runChecked(const Command& command, int tries, int timeoutSeconds);
  // The table command `key` with `args`.
  static Command filled(const std::string& key, const std::vector<std::string>& args = {});
  // Waits 500 ms; false (after logging "<what> abort, return") when the executor is aborted.
  bool pauseUnlessAborted(const char* what);

 private:
  int mountLoop(const std::string& volume, std::string& mountPath, bool* mountedHere, const char* abortName,
                bool clearOwnVolume);
  int unmountMounted(const std::string& pattern, const Command& orderly, const Command& holders,
                     const std::string& forceTarget);
  // lsof of every slice in the "AllDisks" of a listing.
  void logSliceHolders(const PropertyList& listing, int timeoutSeconds);

  LogInfo logInfo_;
};
