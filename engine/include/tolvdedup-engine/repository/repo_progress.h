// Naming and reading the progress record of repository work, so that the process
// doing the work and a process asking about the repository agree on the name
// without talking to each other. Only the format upgrade publishes one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>

#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine {

enum ProgStatus : uint32_t {
  PROG_NONE = 0,     // ready, unlink-pause, read-only
  PROG_BUSY = 1,     // every other state but upgrade: no record
  PROG_UPGRADE = 2,  // upgrade, upgrade-flush: a record
};

struct RepoProgress {
  ProgStatus status = PROG_NONE;
  uint32_t stage = 0;
  float percent = 0.0f;
};

// The status a state reports; InvalidArgument "Invalid state[n]" for another value.
ProgStatus repo_prog_status(RepoState state);
// "tolvkit_upgrade_<CityHash64 of the target's path text>_<pid>" for PROG_UPGRADE,
// empty otherwise.
std::string get_prog_key(const tolvkit::Path& target, ProgStatus status, pid_t pid);
// The key for the calling process; InvalidArgument "Invalid progress status[..][..]"
// when the status has none.
std::string getRepoProgKey(const tolvkit::Path& target, ProgStatus status);
// The state's status and, for work that publishes one, the record of the state's
// owner (0 and 0 while it has none or has withdrawn it). `shmDir` replaces the
// shared-memory folder (tests).
RepoProgress loadRepoProgress(const tolvkit::Path& target, const tolvkit::Path& shmDir = tolvkit::SHMDIRPATH);

}  // namespace DedupEngine
