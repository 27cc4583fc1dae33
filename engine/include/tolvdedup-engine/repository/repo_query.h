// Questions about an existing repository: its algorithms and UUID, the transfer
// size of backed-up files, the task folders its file map holds, and the optional
// support configuration. Each opens its files for the call only.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include <json/value.h>
#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine {

// A selector is set when it is neither 0 nor 255.
bool isEncrypted(EncryptAlgorithm algorithm);
bool isCompressed(CompressAlgorithm algorithm);
// The same tests on the selectors in the repository state.
bool isEncrypted(const tolvkit::Path& root);
bool isCompressed(const tolvkit::Path& root);
std::pair<CompressAlgorithm, EncryptAlgorithm> getRepositoryAlgorithm(const tolvkit::Path& root);
// Sets the selectors of a repository created without them (updateRepoAlgorithm);
// an encryption selector that is set also creates @data/encrypt (owner-only).
void updateRepositoryAlgorithm(const tolvkit::Path& root, CompressAlgorithm compress, EncryptAlgorithm encrypt);
// The 16 raw UUID bytes of the state file.
std::string getRepositoryUuid(const tolvkit::Path& root);
// No compressing file system is recognised on this platform: always false.
bool isBtrfsComprRepo(const tolvkit::Path& root);

// Per path, in order: the bytes of the file's non-hole chunks ((new + duplicate +
// zero) x 4096) from the repository's file map; 0 for a path it does not hold.
std::list<uint64_t> getTransferSize(const tolvkit::Path& root, const std::list<tolvkit::Path>& paths);
// Sets each target's flag to whether the file map holds files below that task folder
// (a name given twice is true only the first time). DedupException "Invalid file map
// path[..]" for an empty or absolute row path; DataCorrupt "Some tasks were not found
// in the given task list[n]" when task folders remain that no target names (the flags
// stay set).
void prepareTargets(const tolvkit::Path& root, std::list<std::pair<const std::string, bool>>& targets);
// {dir}/support.config, or null when it is missing or unreadable (logged). Never raises.
Json::Value getSupportConfig(const tolvkit::Path& dir);

}  // namespace DedupEngine
