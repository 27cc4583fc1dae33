// Resuming a backup task that the service suspended, and bringing the service up to the
// journal: the resume-task, replay-commands and remove-commands steps the recorder
// (suspend_resume.h) is built with. Their signatures match its callbacks.
//
// Every call to the service goes through a KorviBackupAgent built from the account
// record; service errors propagate as the agent raised them, other failures are
// tolvkit::exception::Exception. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <string>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/suspend_resume/command_history.h>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine::SuspendResume {

// Asks the service to resume the account's task and checks that the task's dedup token
// is the account's again. ConnectionLost, JobNotExist, RequestTimeout and 429 answers to
// the token request are retried 15 times with the back-off; the last one is raised when
// all of them fail.
void resumeBackupTask(const tolvkit::AuthInfo& account);

// Sends the prepare commands again, re-creates the stream as a resume, drops from the
// journal what the service reports applied and sends the rest again in order, each with
// its own id and the resume flag. Answers that differ from the recorded ones fail the
// replay; the first failure ends it, with the commands sent so far applied.
void resumeBackupCommands(const tolvkit::AuthInfo& account, const tolvkit::Path& root, const CommandRecordList& prepare,
                          KorviCommandHistoryFile& history, uint64_t nextCommandId);

// Drops the journal's commands up to `commandId` (all bits set: none), keeping the stream
// creation and the opening of a file still open, with the charges of its dropped updates
// in "charge_infos". A failure leaves the journal as it was.
void removeBackupCmds(uint64_t commandId, KorviCommandHistoryFile& history);

// Exception "[%s](%d): [%llu] should be equal to [%llu]" when a != b (label, line, a, b).
void check_eq(uint64_t a, uint64_t b, const std::string& label, int number);
// Exception "[%s](%d): [%llu] should be greater or equal to [%llu]" when a < b.
void check_ge(uint64_t a, uint64_t b, const std::string& label, int number);

}  // namespace DedupEngine::SuspendResume
