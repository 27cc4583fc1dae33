/*
 * Turns the repository state into a coarse progress status and, during an upgrade, adds stage and
 * percent from a separate record. loadRepoProgress takes the state and its owner from
 * loadRepoState and derives the record's key from target and owner pid. The upgrading process gets
 * the same key from getRepoProgKey with its own pid, so the two sides meet without exchanging it.
 */
#include <tolvdedup-engine/repository/repo_progress.h>

#include <unistd.h>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/util/city_hash.h>
#include <tolvdedup-engine/util/progress.h>

namespace DedupEngine {

// Has no default label, so compilers can warn about an unhandled state; a number outside the enum
// leaves the switch and throws.
ProgStatus repo_prog_status(RepoState state) {
  switch (state) {
    case RepoState::READY:
    case RepoState::UNLINK_PAUSE:
    case RepoState::READ_ONLY: return PROG_NONE;
    case RepoState::WRITE:
    case RepoState::WRITE_FLUSH:
    case RepoState::WRITE_CLEAR:
    case RepoState::UNLINK:
    case RepoState::UNLINK_FLUSH:
    case RepoState::CHECK:
    case RepoState::UNLINK_FILE_INDEX:
    case RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL: return PROG_BUSY;
    case RepoState::UPGRADE:
    case RepoState::UPGRADE_FLUSH: return PROG_UPGRADE;
  }
  TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid state[%llu]",
             static_cast<unsigned long long>(static_cast<uint64_t>(state)));
}

// An empty key means that this status has no record. Hashing the path keeps its slashes out of the
// key.
std::string get_prog_key(const tolvkit::Path& target, ProgStatus status, pid_t pid) {
  if (status != PROG_UPGRADE) return "";
  return "tolvkit_upgrade_" + std::to_string(cityHash64(target.posix_str())) + "_" + std::to_string(pid);
}

std::string getRepoProgKey(const tolvkit::Path& target, ProgStatus status) {
  std::string key = get_prog_key(target, status, ::getpid());
  if (key.empty()) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid progress status[%u][%s]", static_cast<unsigned>(status),
               target.posix_str().c_str());
  }
  return key;
}

RepoProgress loadRepoProgress(const tolvkit::Path& target, const tolvkit::Path& shmDir) {
  const auto [state, owner] = loadRepoState(target);
  RepoProgress progress;
  progress.status = repo_prog_status(state);
  // Uses the owner's pid, not that of the calling process, which may be a mere observer.
  const std::string key = get_prog_key(target, progress.status, owner);
  if (key.empty()) return progress;
  try {
    const ProgressSnapshot snapshot = Progress(key, ProgAct::Read, shmDir).get();
    // Without a valid snapshot, stage and percent keep their initial values.
    if (snapshot.valid) {
      progress.stage = snapshot.stage;
      progress.percent = snapshot.percent;
    }
  } catch (const tolvkit::exception::FileNotExist&) {
    // the owner has not published its record yet, or has withdrawn it
  }
  return progress;
}

}  // namespace DedupEngine
