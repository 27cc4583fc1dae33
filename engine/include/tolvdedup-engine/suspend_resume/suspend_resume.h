// The recorder between the backup pipeline and the backup service's stream calls: it
// numbers every cloud command of one backup, lets one run at a time, journals the stream
// commands the service answered and, when the service asks for the task to be resumed,
// resumes it, replays the journal and sends the command again.
//
// Retry pauses go through tolvkit::sleep (the time seam). Service errors are told apart
// by class name; each retry series has 15 attempts with tolvkit::exponential_retry_seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/suspend_resume/command_history.h>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine::SuspendResume {

// Bits of a stream command's mode.
enum ResumeMode : uint32_t {
  ReplayOnResume = 1,  // on a need-resume answer, replay the journal after resuming
  RecordCommand = 2,   // journal the command once the service answered it
};

// Sends one command with the given id (resume flag off) and returns what was sent and answered.
using CommandFunc = std::function<CommandRecord(uint64_t commandId)>;
using TaskFunc = std::function<void()>;
using ResumeTaskFunc = std::function<void(const tolvkit::AuthInfo& account)>;
using ReplayCommandsFunc =
    std::function<void(const tolvkit::AuthInfo& account, const tolvkit::Path& root, const CommandRecordList& prepare,
                       KorviCommandHistoryFile& history, uint64_t nextCommandId)>;
using RemoveCommandsFunc = std::function<void(uint64_t commandId, KorviCommandHistoryFile& history)>;

// Runs `task`, sleeping the back-off and retrying while it raises server::PodShutdown
// (the 15th is raised again after its pause). Returns true when the task raised
// server::NeedResume, false when it returned; anything else propagates.
bool single_command_retry_decorator(const TaskFunc& task, bool unused = false);

// One recorder per engine state, serving every stream the engine writes: each stream is a
// task of its own on the service, so each has its own journal and is resumed and replayed
// with its own account. Commands never overlap, whatever their stream: a command arriving
// while another runs is refused, not queued. streamDelete, _getCommands,
// getAvailableCommandID and setIsEnableRequestCache take no command lock and are meant for
// moments when no command of that stream runs.
class KorviSuspendResume {
 public:
  // Creates the journal of the account's own stream at KorviCommandHistoryFile::getPath(root);
  // the connection is resumed with that account. With the request cache off stream commands
  // are numbered, serialised and token-checked only.
  KorviSuspendResume(const tolvkit::Path& root, const tolvkit::AuthInfo& account, ResumeTaskFunc resumeTask,
                     ReplayCommandsFunc replayCommands, RemoveCommandsFunc removeCommands, bool requestCache);
  // Deletes the journal.
  ~KorviSuspendResume();
  KorviSuspendResume(const KorviSuspendResume&) = delete;
  KorviSuspendResume& operator=(const KorviSuspendResume&) = delete;

  // Sends a prepare command (the service connection) with resume and replay, and keeps
  // its record in memory. Exception "prepare cmd already exist[%s][%s]" for a second one
  // of a name, after it was sent.
  void prepareSend(const CommandFunc& command);
  // Makes the stream of `stream`'s dedup token known (its journal, the account that resumes it)
  // unless it is, then streamSend(its token, ReplayOnResume | RecordCommand, command).
  uint64_t streamCreate(const tolvkit::AuthInfo& stream, const CommandFunc& command);
  // Sends one stream command and returns the id it took, which stays used when it fails.
  // Exception "No stream created for token[..]" (masked) before an id is taken for a token
  // of no stream made known here; the same for the calls below.
  uint64_t streamSend(const std::string& dedupToken, uint32_t mode, const CommandFunc& command);
  // Deletes the stream's journal, then runs the stream deletion (resumed without replay on a
  // need-resume answer when the request cache is on); a stream other than the account's own
  // is then forgotten.
  void streamDelete(const std::string& dedupToken, const TaskFunc& task);
  // Drops the journal's commands up to `commandId` that a checkpoint committed.
  void streamCleanCmd(const std::string& dedupToken, uint64_t commandId);
  // The prepare records and every record of the stream's journal, for diagnostics; commits
  // the journal.
  std::pair<CommandRecordList, IdCommandList> _getCommands(const std::string& dedupToken);
  uint64_t getAvailableCommandID() const;
  void setIsEnableRequestCache(bool enabled);

  // Runs `task`; on a need-resume answer resumes the task once and runs it once more.
  static void JustRetry(const tolvkit::AuthInfo& account, const ResumeTaskFunc& resumeTask, const TaskFunc& task);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace DedupEngine::SuspendResume
