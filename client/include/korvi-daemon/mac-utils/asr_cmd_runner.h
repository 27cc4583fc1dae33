// Copies an APFS volume, or a volume group, from its snapshot onto a target volume with the
// system tool asr ("asr restore --puppetstring"): a full copy (of the live volume or up to
// a snapshot) or an incremental copy between two snapshots, after which the older snapshot
// is deleted from the target. While asr runs, its progress lines keep one progress record
// per volume that another thread may poll; a failed copy is explained by the tool's output,
// the system log around the failure and a check of the source disk.
//
// Thread-safety: one thread copies (executeASRTo / executeASRFromTo block for the whole
// copy); any thread may call setAbort and the read-outs. Progress, status and the collected
// output are guarded by the executor's mutex, which is never held while asr runs. Copy
// failures are results, never exceptions; only updateUploadProgress throws.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/log_cmd_runner.h>

class Command;
struct APFSVolume;
struct APFSVolumeGroup;

// The progress record of one copied volume; keyed by uuid.
struct VolumeData {
  double progress = 0;  // percent 0..100; -1 for a volume the current copy leaves out
  std::string alias_name;
  std::string identifier;
  std::string mount_path;
  std::string uuid;

  VolumeData() = default;
  explicit VolumeData(const APFSVolume& volume);

  Json::Value toJson() const;
  // A missing member reads 0 or ""; a mistyped one raises the JSON library's error.
  void fromJson(const Json::Value& value);
};

enum class ASRStatus : int32_t {
  Idle = 0,
  Started = 1,    // "XSTA" while Idle
  Copying = 2,    // "PSTT"
  AllCopied = 3,  // "PSTP" of the last expected volume
  Succeeded = 4,  // exit 0 with every expected volume done
  Aborted = 5,    // stopped through the abort flag
  Failed = 255,   // any other non-zero end
};

enum class ASRResultCode : int32_t {
  Success = 0,
  Failed = 1,
  PartitionSetupFailed = 2,
  ResourceBusy = 3,
  AsrError49157 = 4,
  NeedFullDiskAccess = 5,
  InodeError = 6,  // details {"inode_number": "<digits>"}
  FsckError = 7,
  Canceled = 999,
};

struct ASRResult {
  // A result nobody set is not a success.
  ASRResultCode code = ASRResultCode::Failed;
  Json::Value details;  // null but for InodeError

  ASRResult() = default;
  ASRResult(ASRResultCode resultCode) : code(resultCode) {}  // NOLINT(google-explicit-constructor)
};

class ASRCmdRunner : public CmdRunner {
 public:
  ASRCmdRunner();
  // One volume to copy.
  explicit ASRCmdRunner(const APFSVolume& volume);
  // The group's System volume (role exactly System) first, then the others in the group's
  // order. A group whose snapshot is a system update's leaves the System volume out
  // (progress -1, one volume fewer expected) until a full copy counts it again. A group
  // without such a volume keeps its order and leaves none out.
  explicit ASRCmdRunner(const APFSVolumeGroup& group);

  // Full copy of identifier `source` (up to `snapshot`; "" for the live volume) onto
  // `target`, erasing it. Resets progress and status first.
  ASRResult executeASRTo(const std::string& source, const std::string& target, const std::string& snapshot);
  // Incremental copy from snapshot `from` to `to`, then `from` is deleted on the target.
  // Counts and status carry over from this runner's earlier copies (one run per volume of a
  // group).
  ASRResult executeASRFromTo(const std::string& source, const std::string& target, const std::string& from,
                             const std::string& to);

  // true stops a running copy (and system-log collection) within about a second and makes
  // every later copy return Canceled unrun; false allows them again.
  void setAbort(bool abort);

  // uuid -> progress of every volume (-1 for one left out).
  std::unordered_map<std::string, double> getVolumeProgress();
  // Raises each entry of `progress` (by volume uuid) that is below this runner's; true when
  // one was raised. A volume missing from the map raises std::out_of_range.
  bool updateUploadProgress(std::unordered_map<std::string, VolumeData>& progress);
  // {"m_is_first_backup", "m_volume_data"} as compact JSON text.
  std::string dump();

  ASRStatus getStatus();
  bool isSuccess();
  int getDoneVolumeCount();
  std::string getLogStr();

  // Status Idle, no volume done, output cleared; left-out volumes count again; every
  // progress 0.
  void clearProgress();
  void clearLogStr();

  // Runs one asr command line, feeding its progress lines to the records: the tool's exit
  // status (0 success, 128 + N when signal N ended it), or -1 when it did not start, was
  // aborted or reading failed. Abort raised before: -1, nothing started, status kept.
  int executeASRCmd(const Command& command);
  // Classifies a failed run of `command` on identifier `source`.
  ASRResult handleASRExecuteError(int returned, const Command& command, const std::string& source);
  // The output holds "49244" and the system log named an inode: true, its number in `inode`.
  bool hasInodeError(std::string& inode);
  // The file-system check of the source's whole disk reports an error.
  bool hasFsckError(const std::string& source);

  // Steps of a run: a chunk of standard output (its completed lines parsed once), raw
  // appends without parsing, and the status.
  void addLogAndUpdateProgress(const std::string& chunk);
  void addLogStr(const std::string& text);
  void addErrorLogStr(const std::string& text);
  void setStatus(ASRStatus status);

 private:
  // Each with the executor's mutex held.
  void parseAndSetProgress(const std::string& line);
  void setProgress(int percent);
  void setComplete();

  ASRResult runCopy(const Command& command, const std::string& source);
  void logInit();

  bool m_is_first_backup = false;
  int32_t m_done_volume_count = 0;
  int32_t m_volume_count = 0;
  int32_t m_current_volume = 0;
  int32_t m_parsed_pos = -1;
  ASRStatus m_status = ASRStatus::Idle;
  std::string m_log_str;
  std::string m_error_log_str;
  std::vector<VolumeData> m_volume_data;
  LogCmdRunner m_log_cmd_runner;
};
