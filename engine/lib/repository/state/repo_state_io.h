// The bytes of a state file, shared by the writer and the exclusive first write.
#pragma once

#include <string>

#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine {

// Whether a state records an owner: every state but ready and read-only (false for a
// value that is no state).
bool repo_state_has_owner(RepoState state);

// Header (body CRC and length filled in) followed by the compact JSON body.
std::string repo_state_bytes(RepoState state, bool rollback, RepoStateHeader& header);

}  // namespace DedupEngine
