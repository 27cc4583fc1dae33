// Moving a repository between states under its lock, {root}/@data/repo_lock.
//
// Every operation but createRepoState takes the exclusive flock of repo_lock for
// its whole run (waiting for another holder up to LOCK_WAIT_BOUND, then Locked naming
// the holder), reads the state, checks that it is
// consistent, that its owner no longer runs, and that the wanted state may follow,
// and writes the new state as its last step, so a refusal leaves the file as it was.
// Refusals callers tell apart (tolvkit::exception::DedupEngine): NeedRollback (roll
// back first), SkipAction (nothing to roll back) and the ServerBusy family
// (repository in use: ServerBusyWrite, ServerBusyUnlink, ServerBusyUpgrade,
// ServerBusyIntegrityCheck).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine {

tolvkit::Path get_repo_lock_path(const tolvkit::Path& target);  // {root}/@data/repo_lock

// Free and owner transition masks of a state (0 and 0 for an unknown value).
std::pair<uint64_t, uint64_t> repo_state_masks(RepoState state);

// Owned states need a positive pid; ready and read-only need none and no rollback
// flag (DedupException). A state recorded by the calling process passes; any other
// goes through check_busy.
void check_last_repo_state(const StateInfo& info);
// Throws the busy exception of the recorded state when its owner still runs: the pid
// exists and runs an executable of the recorded name. A missing or ended process,
// or one running another program, is not busy.
void check_busy(const StateInfo& info);
// check_last_repo_state, then the masks: NeedRollback "Last state[..] are set by other
// process[..], failed to change to[..] by current process[..]" or "bad state transfer
// from [..] to [..]. nextstage [0x..][0x..]".
void check_state_change(const StateInfo& info, RepoState wanted);

// Writes the state file (ready, a new UUID) exclusively and creates the empty lock
// file exclusively; returns the 16-byte UUID. Takes no lock: it runs before anyone
// else may use the root. DedupException "file [..] should not exist" for an existing
// state file.
std::string createRepoState(const tolvkit::Path& target, CompressAlgorithm compress, EncryptAlgorithm encrypt);
// Throws the busy exception when the state's owner runs, the caller included.
void checkRepoBusy(const tolvkit::Path& target);
// Ready -> write owned by the caller; returns (ready, configuration). DedupException
// "repo state should be READY at the beginning of write" from any other allowed state.
std::pair<RepoState, RepoConfig> beginWrite(const tolvkit::Path& target);
// Takes over an interrupted state with the rollback flag set; SkipAction "no need to
// rollback" for ready and read-only. Returns (interrupted state, configuration).
std::pair<RepoState, RepoConfig> beginRollback(const tolvkit::Path& target);
// Moves to `wanted` owned by the caller, keeping the rollback flag that was read;
// returns (state found, configuration).
std::pair<RepoState, RepoConfig> loadAndChangeState(const tolvkit::Path& target, RepoState wanted);
// Moves to upgrade-flush and raises the state file's minor version to `minor`
// (DedupException "Invalid minor to set[..][..]" unless greater); returns the state found.
RepoState changeToUpgradeFlush(const tolvkit::Path& target, uint16_t minor);
// Sets both algorithm bytes of a ready repository whose algorithms are not set yet
// (the state file must be version 0.0 or 1.2); DedupException "invalid workflow,
// state [..]", "invalid workflow, compress algorithm [..]" or "invalid workflow,
// encrypt algorithm [..]" otherwise.
void updateRepoAlgorithm(const tolvkit::Path& target, CompressAlgorithm compress, EncryptAlgorithm encrypt);

}  // namespace DedupEngine
