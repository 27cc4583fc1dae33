/*
 * Moves a repository on disk from one state to the next while several processes may want it at
 * once. Apart from creation, a call that changes the state file takes the repository lock, loads
 * the file, checks it and writes it back before the lock is released, so two callers cannot act on
 * the same old state. The checks build on each other: check_state_change calls
 * check_last_repo_state, which calls check_busy. A state whose owner has died stays on file, and
 * beginRollback lets another process take it over.
 */
#include <tolvdedup-engine/repository/repo_state_machine.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/os/bounded_lock.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/scoped_resource/scoped_flock.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

#include "repo_log.h"
#include "repo_state_io.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

uint64_t value(RepoState state) { return static_cast<uint64_t>(state); }

[[noreturn]] void throwBusy(const StateInfo& info) {
  const int pid = info.pid;
  switch (info.state) {
    case RepoState::WRITE:
    case RepoState::WRITE_FLUSH:
    case RepoState::WRITE_CLEAR:
      TOLV_THROW(ex::DedupEngine::ServerBusyWrite, "busy doing write action[%s], pid[%d]", state_to_str(info.state),
                 pid);
    case RepoState::UNLINK:
    case RepoState::UNLINK_PAUSE:
    case RepoState::UNLINK_FLUSH:
      TOLV_THROW(ex::DedupEngine::ServerBusyUnlink, "busy doing delete action[%s], pid[%d]", state_to_str(info.state),
                 pid);
    case RepoState::UPGRADE:
    case RepoState::UPGRADE_FLUSH:
      TOLV_THROW(ex::DedupEngine::ServerBusyUpgrade, "busy doing upgrade action[%s], pid[%d]", state_to_str(info.state),
                 pid);
    case RepoState::CHECK:
      TOLV_THROW(ex::DedupEngine::ServerBusyIntegrityCheck, "busy doing integrity check action[%s], pid[%d]",
                 state_to_str(info.state), pid);
    case RepoState::UNLINK_FILE_INDEX:
    case RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL:
      TOLV_THROW(ex::DedupEngine::ServerBusyUnlink, "busy doing compact unlink action[%s], pid[%d]",
                 state_to_str(info.state), pid);
    // check_last_repo_state refuses these two with a positive pid, but checkRepoBusy calls
    // check_busy without it, so an idle state that names a live process can still get here.
    case RepoState::READY:
    case RepoState::READ_ONLY:
      TOLV_THROW(DedupException, "busy doing action[%s], pid[%d]", state_to_str(info.state), pid);
  }
  TOLV_THROW(DedupException, "unknown condition, what is the state [%llu] ?",
             static_cast<unsigned long long>(value(info.state)));
}

// The repository lock: exclusive, waiting at most LOCK_WAIT_BOUND.
std::unique_ptr<tolvkit::ScopedFlock> lockRepo(const tolvkit::Path& target) {
  return tolvkit::os::lockWithin(get_repo_lock_path(target), LOCK_EX, LOCK_WAIT_BOUND);
}

}  // namespace

tolvkit::Path get_repo_lock_path(const tolvkit::Path& target) {
  tolvkit::Path path = Repository::getRepoPath(target);
  return path.join(REPO_LOCK_FILENAME);
}

// Returns the targets open to anyone first, then those open to the owner alone. A target is
// allowed when it shares a bit with the mask: WRITE is 2, so READY's 0x193 admits it (0x193 & 2 =
// 2) and WRITE's own 0x20C does not. The five bits of 0x193 admit seven targets, so some states
// share bits, and adding one bit to a mask can open more than one step.
std::pair<uint64_t, uint64_t> repo_state_masks(RepoState state) {
  switch (state) {
    case RepoState::READY: return {0x193, 0};
    case RepoState::WRITE: return {0, 0x20C};
    case RepoState::WRITE_FLUSH: return {0, 0xE};
    case RepoState::WRITE_CLEAR: return {0, 0x9};
    case RepoState::UNLINK: return {0, 0x60};
    case RepoState::UNLINK_PAUSE: return {0x10, 0};
    case RepoState::UNLINK_FLUSH: return {0, 0x41};
    case RepoState::UPGRADE: return {0, 0x100};
    case RepoState::UPGRADE_FLUSH: return {0, 0x81};
    case RepoState::CHECK: return {0, 0x103};
    case RepoState::READ_ONLY: return {0x101, 0};
    case RepoState::UNLINK_FILE_INDEX: return {0, 0x401};
    case RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL: return {0, 0x3};
  }
  return {0, 0};
}

// Checks that state and owner fit together before asking whether the owner still runs. An owned
// state needs a pid above 0; an idle one may hold 0 or -1, but no positive pid and no rollback
// mark.
void check_last_repo_state(const StateInfo& info) {
  if (repo_state_has_owner(info.state)) {
    if (info.pid <= 0) TOLV_THROW(DedupException, "unknown condition, pid <= 0 [%d] ?", info.pid);
  } else if (info.pid > 0 || info.rollback) {
    TOLV_THROW(DedupException, "ready and pid should > 0 [%d] ? rollback should not be true[%d]", info.pid,
               info.rollback ? 1 : 0);
  }
  // Without this return check_busy would find the caller's own pid alive under the recorded name
  // and refuse every step the owner takes.
  if (info.pid == static_cast<int>(::getpid())) return;
  check_busy(info);
}

// Returns quietly when the recorded owner is gone. It throws only if the pid is alive and still
// runs the recorded program, since the system can give an old pid to a new process.
void check_busy(const StateInfo& info) {
  if (info.pid < 1) return;
  if (info.cmd.empty()) TOLV_THROW(ex::InvalidArgument, "bad param:[%d], cmd[%s]", info.pid, info.cmd.c_str());
  if (!tolvkit::process::isAlive(info.pid)) return;
  std::string running;
  try {
    // The process may end between the isAlive call and this one, so NotFound counts as gone and
    // not as an error.
    running = tolvkit::process::getProcCmd(info.pid);
  } catch (const ex::NotFound&) {
    REPO_LOG_DEBUG("pid [%d] doesn't exist", info.pid);
    return;
  }
  if (running != info.cmd) return;  // the pid now belongs to another program
  throwBusy(info);
}

void check_state_change(const StateInfo& info, RepoState wanted) {
  check_last_repo_state(info);
  const auto [freeMask, ownerMask] = repo_state_masks(info.state);
  // Tested before ownership, so any process can resume a paused unlink whose owner has died.
  if ((value(wanted) & freeMask) != 0) return;
  const int self = static_cast<int>(::getpid());
  if ((value(wanted) & ownerMask) != 0) {
    if (info.pid <= 0 || info.pid == self) return;
    // The step itself is valid, but the state belongs to a process that no longer runs. The caller
    // has to take it over with beginRollback first.
    TOLV_THROW(ex::DedupEngine::NeedRollback,
               "Last state[%s] are set by other process[%d], failed to change to[%s] by current process[%d]",
               state_to_str(info.state), info.pid, state_to_str(wanted), self);
  }
  TOLV_THROW(ex::DedupEngine::NeedRollback, "bad state transfer from [%s] to [%s]. nextstage [0x%X][0x%X]",
             state_to_str(info.state), state_to_str(wanted), static_cast<unsigned>(ownerMask),
             static_cast<unsigned>(freeMask));
}

// The lock file is created last, once the state file is synced and closed. Until it exists, the
// functions that lock first cannot touch the new state.
std::string createRepoState(const tolvkit::Path& target, CompressAlgorithm compress, EncryptAlgorithm encrypt) {
  const tolvkit::Path path = Repository::getRepoStatePath(target);
  RepoStateHeader header(compress, encrypt);
  const std::string uuid = header.getUUID();
  const std::string bytes = repo_state_bytes(RepoState::READY, false, header);
  {
    // Exclusive create: two creators never both succeed, and an existing
    // repository is never overwritten.
    std::unique_ptr<tolvkit::ScopedFd> fd;
    try {
      fd = std::make_unique<tolvkit::ScopedFd>(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } catch (const ex::FileExist&) {
      TOLV_THROW(DedupException, "file [%s] should not exist", path.posix_str().c_str());
    }
    try {
      fd->write(bytes.data(), bytes.size());
      fd->fsync();
    } catch (...) {
      fd.reset();
      forceUnlink(path);  // never leave a half-written state file behind
      throw;
    }
  }
  // Only the repository's owner may open the lock: another user's flock would stop every state change.
  tolvkit::ScopedFd lock(get_repo_lock_path(target), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0600);
  return uuid;
}

// Unlike the state changes, this also reports busy when the caller itself is the recorded owner.
void checkRepoBusy(const tolvkit::Path& target) {
  const auto lock = lockRepo(target);
  check_busy(load_repo_state(target, OpenAction::Control));
}

std::pair<RepoState, RepoConfig> beginWrite(const tolvkit::Path& target) {
  const auto lock = lockRepo(target);
  StateInfo info = load_repo_state(target, OpenAction::Control);
  check_state_change(info, RepoState::WRITE);
  // The step check also lets an owner reach WRITE from states such as CHECK (0x103 & 2 = 2), so
  // starting from READY needs a test of its own.
  if (info.state != RepoState::READY)
    TOLV_THROW(DedupException, "repo state should be READY at the beginning of write");
  RepoConfig config = parse_header_config(*info.header);
  write_repo_state(target, RepoState::WRITE, false, std::move(info.header));
  return {RepoState::READY, config};
}

std::pair<RepoState, RepoConfig> beginRollback(const tolvkit::Path& target) {
  const auto lock = lockRepo(target);
  StateInfo info = load_repo_state(target, OpenAction::Control);
  // Only the owner is checked here. check_state_change would refuse a dead owner's state, which is
  // the very case this function serves.
  check_last_repo_state(info);
  if (!repo_state_has_owner(info.state)) TOLV_THROW(ex::DedupEngine::SkipAction, "no need to rollback");
  REPO_LOG_INFO("Rollback from state[%llu][%s]", static_cast<unsigned long long>(value(info.state)),
                target.posix_str().c_str());
  RepoConfig config = parse_header_config(*info.header);
  write_repo_state(target, info.state, true, std::move(info.header));
  return {info.state, config};
}

std::pair<RepoState, RepoConfig> loadAndChangeState(const tolvkit::Path& target, RepoState wanted) {
  const auto lock = lockRepo(target);
  StateInfo info = load_repo_state(target, OpenAction::Control);
  check_state_change(info, wanted);
  RepoConfig config = parse_header_config(*info.header);
  // Carries the rollback mark along, so a rollback of several steps is still known as one between
  // them. Writing an idle state drops the mark.
  write_repo_state(target, wanted, info.rollback, std::move(info.header));
  return {info.state, config};
}

RepoState changeToUpgradeFlush(const tolvkit::Path& target, uint16_t minor) {
  const auto lock = lockRepo(target);
  StateInfo info = load_repo_state(target, OpenAction::Control);
  check_state_change(info, RepoState::UPGRADE_FLUSH);
  info.header->setMinor(minor);
  write_repo_state(target, RepoState::UPGRADE_FLUSH, info.rollback, std::move(info.header));
  return info.state;
}

void updateRepoAlgorithm(const tolvkit::Path& target, CompressAlgorithm compress, EncryptAlgorithm encrypt) {
  const auto lock = lockRepo(target);
  StateInfo info = load_repo_state(target, OpenAction::Write);
  if (info.state != RepoState::READY) {
    TOLV_THROW(DedupException, "invalid workflow, state [%d]", static_cast<int>(value(info.state)));
  }
  const auto storedCompress = static_cast<unsigned>(info.header->getCompressAlgorithm());
  // 0 to 2 count as already chosen, 3 and above as unset. Both fields are tested before either is
  // set, so a header with only one of them unset is left as it was.
  if (storedCompress < 3) TOLV_THROW(DedupException, "invalid workflow, compress algorithm [%u]", storedCompress);
  const auto storedEncrypt = static_cast<unsigned>(info.header->getEncryptAlgorithm());
  if (storedEncrypt < 2) TOLV_THROW(DedupException, "invalid workflow, encrypt algorithm [%u]", storedEncrypt);
  info.header->setCompressAlgorithm(compress);
  info.header->setEncryptAlgorithm(encrypt);
  write_repo_state(target, RepoState::READY, false, std::move(info.header));
}

}  // namespace DedupEngine
