/*
 * Copies APFS volumes with the asr tool, either whole or as the difference between two snapshots,
 * and turns its output into progress per volume, an overall status and a result code. Output
 * arrives in chunks that are gathered in one log, and each completed line is parsed by its tag to
 * move the current volume forward. A failed run is then examined through the tool's own text, the
 * system log and fsck to choose the result. Progress, status and logs are guarded by the
 * executor's mutex, so other threads can read them during a copy.
 */
#include <korvi-daemon/mac-utils/asr_cmd_runner.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <tolvkit/time/time.h>

#include <korvi-daemon/mac-utils/apfs_names.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/permissions.h>
#include <korvi-daemon/utility/json_utils.h>

#include "asr_log.h"

namespace {

// Compared with the whole role value, not as a bit mask: a volume with further role bits is not
// taken for the System volume.
constexpr int32_t kSystemRoleOnly = 0x1;
// Captures the one run of digits between "ek" and "paddr": "ek 4711 paddr" gives 4711, which is
// reported as the inode number.
constexpr const char* kInodePattern = R"(.*ek\D*(\d+)\D*paddr.*)";
constexpr int64_t kLogSecondsBefore = 60;
constexpr int64_t kLogSecondsAfter = 5;

// Failure texts of asr, in the order they decide a result.
constexpr struct {
  const char* text;
  ASRResultCode code;
} kAsrFailureTexts[] = {
    {"49157", ASRResultCode::AsrError49157},
    {"Couldn't set up partitions on target device - operation UnmountPartition", ASRResultCode::PartitionSetupFailed},
    {"Resource busy", ASRResultCode::ResourceBusy},
};

std::string devicePath(const std::string& identifier) { return "/dev/" + identifier; }

// Keeps multi-line tool output on one line of the log.
std::string withoutNewlinesAndTabs(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\t') out += c;
  }
  return out;
}

}  // namespace

VolumeData::VolumeData(const APFSVolume& volume)
    : alias_name(volume.alias_name), identifier(volume.identifier), mount_path(volume.mount_path), uuid(volume.uuid) {}

Json::Value VolumeData::toJson() const {
  Json::Value value(Json::objectValue);
  value["progress"] = progress;
  value["alias_name"] = alias_name;
  value["identifier"] = identifier;
  value["mount_path"] = mount_path;
  value["uuid"] = uuid;
  return value;
}

// Reads what toJson writes. In jsoncpp a missing member reads as null, which converts to 0 or an
// empty string, so a partial object is accepted.
void VolumeData::fromJson(const Json::Value& value) {
  progress = value["progress"].asDouble();
  alias_name = value["alias_name"].asString();
  identifier = value["identifier"].asString();
  mount_path = value["mount_path"].asString();
  uuid = value["uuid"].asString();
}

ASRCmdRunner::ASRCmdRunner() = default;

ASRCmdRunner::ASRCmdRunner(const APFSVolume& volume) : m_volume_count(1) {
  m_volume_data.emplace_back(volume);
  logInit();
}

// The order of m_volume_data matters: each completion moves on to the next entry, so the System
// volume is put first. A group of Data, System and Preboot becomes System, Data, Preboot.
// m_volume_count is the number of completions expected, which can be smaller than the list.
ASRCmdRunner::ASRCmdRunner(const APFSVolumeGroup& group)
    : m_volume_count(static_cast<int32_t>(group.apfs_volumes.size())) {
  const APFSVolume* system = nullptr;
  for (const APFSVolume& volume : group.apfs_volumes) {
    if (volume.role == kSystemRoleOnly) {
      system = &volume;
      break;
    }
  }
  if (system == nullptr) {
    // Nothing to put first or to leave out: every volume is copied in the group's order.
    ASR_LOG_ERROR("volume group '%s' has no System volume, its %zu volumes keep their order", group.uuid.c_str(),
                  group.apfs_volumes.size());
    for (const APFSVolume& volume : group.apfs_volumes) m_volume_data.emplace_back(volume);
  } else {
    m_volume_data.emplace_back(*system);
    for (const APFSVolume& volume : group.apfs_volumes) {
      if (volume.role != kSystemRoleOnly) m_volume_data.emplace_back(volume);
    }
    // With such a snapshot the System volume is not expected to be copied: it stays in the list
    // with progress -1, and the count drops, for instance from 3 to 2. A later executeASRTo takes
    // this back through clearProgress.
    if (group.snapshot_id.find(kSystemUpdateSnapshotPrefix) != std::string::npos) {
      m_volume_data.front().progress = -1;
      --m_volume_count;
    }
  }
  logInit();
}

void ASRCmdRunner::logInit() { ASR_LOG_INFO("ASRCmdRunner init: %s", dump().c_str()); }

// A copy that starts from nothing: progress, status and counts are reset and completions are
// counted from the first volume, so one run can cover a whole group.
ASRResult ASRCmdRunner::executeASRTo(const std::string& source, const std::string& target,
                                     const std::string& snapshot) {
  const std::string sourcePath = devicePath(source);
  const std::string targetPath = devicePath(target);
  m_is_first_backup = true;
  clearProgress();
  run(filled("force-unmount", {targetPath}), 1, 0);
  const Command command =
      snapshot.empty() ? filled("asr", {sourcePath, targetPath}) : filled("asr-to", {sourcePath, targetPath, snapshot});
  clearLogStr();
  m_current_volume = 0;
  return runCopy(command, source);
}

// Copies one volume's changes. Status and the count of finished volumes are kept from earlier
// calls, so a group adds up over one call per volume and succeeds with the last.
ASRResult ASRCmdRunner::executeASRFromTo(const std::string& source, const std::string& target, const std::string& from,
                                         const std::string& to) {
  const std::string sourcePath = devicePath(source);
  const std::string targetPath = devicePath(target);
  run(filled("force-unmount", {targetPath}), 1, 0);
  const Command command = filled("asr-from-to", {sourcePath, targetPath, from, to});
  // The run reports no volume of its own, so progress is directed to the entry whose identifier
  // matches the source.
  for (size_t i = 0; i < m_volume_data.size(); ++i) {
    if (m_volume_data[i].identifier == source) {
      m_current_volume = static_cast<int32_t>(i);
      break;
    }
  }
  // Text of an earlier volume must not remain, since a failure is classified by searching this
  // log.
  clearLogStr();
  const ASRResult copied = runCopy(command, source);
  // The base snapshot on the target is deleted only after a successful copy; a failed one leaves
  // it in place.
  if (copied.code != ASRResultCode::Success) return copied;

  std::string mountPath;
  // The snapshot is deleted by mount path, so the target must be mounted again after the forced
  // unmount. Failing here reports Failed although the data was copied.
  if (getMountPathAndMount(targetPath, mountPath) < 0) {
    ASR_LOG_ERROR("Cannot delete snapshot of device '%s' since no mount path", targetPath.c_str());
    return ASRResultCode::Failed;
  }
  if (deleteSnapshot(from, mountPath) < 0) {
    ASR_LOG_ERROR("delete volume '%s' snapshot '%s' failed", target.c_str(), from.c_str());
    return ASRResultCode::Failed;
  }
  return ASRResultCode::Success;
}

ASRResult ASRCmdRunner::runCopy(const Command& command, const std::string& source) {
  ASR_LOG_INFO("asr '%s' start", command.text().c_str());
  const int returned = executeASRCmd(command);
  ASR_LOG_INFO("asr '%s' end", command.text().c_str());
  // Checked before the return code, so a canceled run is reported as such and skips the failure
  // analysis, which would start further commands.
  if (executor.isAbort()) {
    ASR_LOG_ERROR("asr is canceled, stop backup");
    return ASRResultCode::Canceled;
  }
  if (returned != 0) return handleASRExecuteError(returned, command, source);
  return ASRResultCode::Success;
}

int ASRCmdRunner::executeASRCmd(const Command& command) {
  // Used for log messages only; the command itself is what runs.
  const std::string line = command.text() + " 1>&1";
  ASR_LOG_DEBUG("'%s' executing\n", line.c_str());
  if (executor.isAbort()) {
    ASR_LOG_INFO("asr cmd abort, stop it");
    return -1;
  }
  // Both handlers take the executor's mutex for each chunk, so readers can get progress between
  // chunks.
  int result = executor.streamCmd(command, [this](bool error, const std::string& chunk) {
    if (error) {
      addErrorLogStr(chunk);
    } else {
      addLogAndUpdateProgress(chunk);
    }
  });
  {
    // Fields are used directly inside this block: setStatus and getLogStr lock the same
    // non-recursive mutex and would deadlock. The block ends before setStatus is called below.
    std::lock_guard<std::mutex> lock(executor.mutex());
    if (result == 0) {
      // A clean exit is not enough while volumes remain: after the first of three incremental
      // copies the status stays as parsed, and the third makes it Succeeded.
      if (m_done_volume_count >= m_volume_count) m_status = ASRStatus::Succeeded;
      ASR_LOG_INFO("'%s' , error_output '%s", withoutNewlinesAndTabs(m_log_str).c_str(), m_error_log_str.c_str());
    }
  }
  if (result == -1 && executor.isAbort()) {
    ASR_LOG_ERROR("terminate asr process");
    setStatus(ASRStatus::Aborted);
  } else if (result != 0) {
    // Also a tool ended by a signal from outside: whatever it printed, it did not finish.
    setStatus(ASRStatus::Failed);
  }
  ASR_LOG_DEBUG("'%s' return %d \n", line.c_str(), result);
  return result;
}

// Chooses the most specific cause: missing disk access first, then known texts in asr's output, an
// inode error, an fsck error and last a plain failure.
ASRResult ASRCmdRunner::handleASRExecuteError(int returned, const Command& command, const std::string& source) {
  const std::string log = getLogStr();
  std::string errorLog;
  {
    std::lock_guard<std::mutex> lock(executor.mutex());
    errorLog = m_error_log_str;
  }
  ASR_LOG_ERROR("'%s' failed with %d, log '%s', error_log '%s'", command.text().c_str(), returned, log.c_str(),
                errorLog.c_str());
  const int64_t now = tolvkit::getSystemTimestamp().tv_sec;
  // Returns before the log query and fsck are started.
  if (needAllowFullDiskAccess()) {
    ASR_LOG_INFO("stop asr volume cause volume need fda!");
    return ASRResultCode::NeedFullDiskAccess;
  }
  ASR_LOG_INFO("write log %llu %llu to logger", static_cast<unsigned long long>(now - kLogSecondsBefore),
               static_cast<unsigned long long>(now + kLogSecondsAfter));
  // The pattern has to be set before the query runs; its matches are read later by hasInodeError.
  m_log_cmd_runner.setPatternCheck(kInodePattern);
  m_log_cmd_runner.executeLogCmd(now - kLogSecondsBefore, now + kLogSecondsAfter);
  const bool fsckError = hasFsckError(source);

  // The first match in table order wins, wherever it stands in the log: output with both "Resource
  // busy" and "49157" gives AsrError49157.
  for (const auto& failure : kAsrFailureTexts) {
    if (log.find(failure.text) != std::string::npos) return failure.code;
  }
  std::string inode;
  if (hasInodeError(inode)) {
    ASRResult result(ASRResultCode::InodeError);
    result.details["inode_number"] = inode;
    return result;
  }
  return fsckError ? ASRResultCode::FsckError : ASRResultCode::Failed;
}

// Needs both signs: 49244 in asr's output and a matching system log line. The first match is
// taken, and `inode` is left untouched when the answer is false.
bool ASRCmdRunner::hasInodeError(std::string& inode) {
  const std::vector<std::string> found = m_log_cmd_runner.getFoundResults();
  if (getLogStr().find("49244") == std::string::npos || found.empty()) return false;
  inode = found.front();
  return true;
}

// Checks the whole disk, not the partition: the number from disk3s5 leads to /dev/disk3. The
// verdict rests on the word "error" in the output, not on the exit code.
bool ASRCmdRunner::hasFsckError(const std::string& source) {
  int disk = -1;
  int partition = -1;
  parseIdentifier(source, disk, partition);
  const CmdResult r = executor.executeCmd(filled("fsck", {"/dev/disk" + std::to_string(disk)}), 1, 0, true, false);
  return r.output.find("error") != std::string::npos;
}

// Reaches both runners, because a cancel can arrive during the copy or during the log query after
// a failure.
void ASRCmdRunner::setAbort(bool abort) {
  m_log_cmd_runner.executor.setAbort(abort);
  executor.setAbort(abort);
}

// A chunk may end in the middle of a line, so text is parsed only up to the last newline. "PINF 5"
// followed by "0 x" and a newline is read once, as 50. The mutex is held throughout, which is why
// the parsing methods below write fields without locking.
void ASRCmdRunner::addLogAndUpdateProgress(const std::string& chunk) {
  std::lock_guard<std::mutex> lock(executor.mutex());
  m_log_str += chunk;
  if (chunk.find('\n') == std::string::npos) return;
  const size_t last = m_log_str.rfind('\n');
  // m_parsed_pos is the index of the last newline handled, or -1 at the start. As size_t, -1
  // equals no real index, so the first line is parsed too.
  while (static_cast<size_t>(static_cast<int64_t>(m_parsed_pos)) != last) {
    const size_t begin = static_cast<size_t>(m_parsed_pos + 1);
    const size_t next = m_log_str.find('\n', begin);
    parseAndSetProgress(m_log_str.substr(begin, next - begin + 1));
    m_parsed_pos = static_cast<int32_t>(next);
  }
}

void ASRCmdRunner::parseAndSetProgress(const std::string& line) {
  const std::string tag = line.substr(0, 4);
  if (tag == "XSTA") {
    // Only from Idle, so a start line of a later run does not set back a group that is already
    // copying.
    if (m_status == ASRStatus::Idle) m_status = ASRStatus::Started;
  } else if (tag == "PSTT") {
    m_status = ASRStatus::Copying;
  } else if (tag == "PINF") {
    int percent = 0;
    // Suppressed conversions are not counted by sscanf, so 1 means that the number was read.
    if (std::sscanf(line.c_str(), "%*s %d %*s", &percent) == 1) {
      setProgress(percent);
    } else {
      ASR_LOG_ERROR("parse PINF with string '%s' failed", line.c_str());
    }
  } else if (tag == "PSTP") {
    setComplete();
  }
}

void ASRCmdRunner::setProgress(int percent) {
  // After the last completion the index is one past the end; a progress line arriving then is
  // dropped instead of written outside the list.
  if (m_current_volume < 0 || static_cast<size_t>(m_current_volume) >= m_volume_data.size()) {
    ASR_LOG_ERROR("drop progress %d: volume %d is past the %zu volumes", percent, m_current_volume,
                  m_volume_data.size());
    return;
  }
  m_volume_data[static_cast<size_t>(m_current_volume)].progress = percent;
}

void ASRCmdRunner::setComplete() {
  if (m_current_volume < 0 || static_cast<size_t>(m_current_volume) >= m_volume_data.size()) {
    ASR_LOG_ERROR("drop completion: volume %d is past the %zu volumes", m_current_volume, m_volume_data.size());
    return;
  }
  // AllCopied says only that each expected volume reported completion. executeASRCmd still decides
  // between Succeeded and Failed when the tool exits.
  if (++m_done_volume_count == m_volume_count) m_status = ASRStatus::AllCopied;
  m_volume_data[static_cast<size_t>(m_current_volume)].progress = 100;
  ++m_current_volume;
}

std::unordered_map<std::string, double> ASRCmdRunner::getVolumeProgress() {
  std::lock_guard<std::mutex> lock(executor.mutex());
  std::unordered_map<std::string, double> progress;
  for (const VolumeData& volume : m_volume_data) progress[volume.uuid] = volume.progress;
  return progress;
}

// Only raises values: 40 becomes 55, but a restart at 0 leaves 55. The map must already hold each
// volume's uuid, since at() throws otherwise. True means at least one value moved.
bool ASRCmdRunner::updateUploadProgress(std::unordered_map<std::string, VolumeData>& progress) {
  std::lock_guard<std::mutex> lock(executor.mutex());
  bool raised = false;
  for (const VolumeData& volume : m_volume_data) {
    VolumeData& entry = progress.at(volume.uuid);
    if (entry.progress < volume.progress) {
      entry.progress = volume.progress;
      raised = true;
    }
  }
  return raised;
}

// Takes the mutex itself, so it must not be called with it held.
std::string ASRCmdRunner::dump() {
  std::lock_guard<std::mutex> lock(executor.mutex());
  Json::Value value(Json::objectValue);
  value["m_is_first_backup"] = m_is_first_backup;
  value["m_volume_data"] = Json::arrayValue;
  for (const VolumeData& volume : m_volume_data) value["m_volume_data"].append(volume.toJson());
  return JsonUtils::ToString(value);
}

ASRStatus ASRCmdRunner::getStatus() {
  std::lock_guard<std::mutex> lock(executor.mutex());
  return m_status;
}

bool ASRCmdRunner::isSuccess() { return getStatus() == ASRStatus::Succeeded; }

int ASRCmdRunner::getDoneVolumeCount() {
  std::lock_guard<std::mutex> lock(executor.mutex());
  return m_done_volume_count;
}

std::string ASRCmdRunner::getLogStr() {
  std::lock_guard<std::mutex> lock(executor.mutex());
  return m_log_str;
}

void ASRCmdRunner::clearProgress() {
  std::lock_guard<std::mutex> lock(executor.mutex());
  m_status = ASRStatus::Idle;
  m_done_volume_count = 0;
  m_log_str.clear();
  m_error_log_str.clear();
  m_parsed_pos = -1;
  for (VolumeData& volume : m_volume_data) {
    // Has to look at the old progress before it is zeroed: a volume marked -1 was taken out of the
    // count and is now expected again, for instance 2 back to 3.
    if (volume.progress < 0) ++m_volume_count;
    volume.progress = 0;
  }
}

// Text and parse position go together, since the position is an index into the text. Unlike
// clearProgress this keeps status, counts and progress, as incremental copies need.
void ASRCmdRunner::clearLogStr() {
  std::lock_guard<std::mutex> lock(executor.mutex());
  m_log_str.clear();
  m_error_log_str.clear();
  m_parsed_pos = -1;
}

// Appends without parsing; complete lines added here are parsed when the next streamed chunk with
// a newline arrives.
void ASRCmdRunner::addLogStr(const std::string& text) {
  std::lock_guard<std::mutex> lock(executor.mutex());
  m_log_str += text;
}

void ASRCmdRunner::addErrorLogStr(const std::string& text) {
  std::lock_guard<std::mutex> lock(executor.mutex());
  m_error_log_str += text;
}

void ASRCmdRunner::setStatus(ASRStatus status) {
  std::lock_guard<std::mutex> lock(executor.mutex());
  m_status = status;
}
