// The stage table: for each stage type its thread-pool mode and thread count, and the
// stages of one stream's chain in chain order for a worker mode and a repository's
// configuration. The worker makes one pool per entry of its list and each stream's
// chain takes the same list; stateless and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/parallel/thread_pool.h>

namespace DedupEngine {

struct RepoConfig;
class StreamState;

// 0: the worker receives written bytes and chunks them; 1: it receives chunk records.
enum class BackupFileMode : int { Normal = 0, ChunkRecords = 1 };

struct ModuleProperty {
  ModuleType type;
  Parallel::ThreadPoolMode mode;
  int32_t threads;
};

// The table's record of one stage type; InvalidArgument "unknown module type [%d]" past the table.
const ModuleProperty& moduleProperty(ModuleType type);

namespace Worker {

// The stages of a chain in chain order: compressing (mode 0 only) and encrypting appear, each with
// the buffering stage behind it, when the repository asks for them. InvalidArgument "unknown
// worker mode [%d]" for another mode.
std::vector<ModuleProperty> modulesProperties(BackupFileMode mode, const RepoConfig& config);

// The module of a stage type for one stream's chain (a buffering stage serves the type it is
// given); it refers to `stream`, which must outlive it.
std::unique_ptr<Module> createModule(ModuleType type, StreamState& stream);

}  // namespace Worker
}  // namespace DedupEngine
