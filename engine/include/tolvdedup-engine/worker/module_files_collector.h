// The worker's store of the temporary files that flushed stages hand over between two
// commits: one slot per stream and stage type, a later set of a slot absorbing the earlier
// one, so the store never holds more than 256 x 14 sets however often streams flush.
//
// Ownership: one per worker, lent by reference to every data session. Threading: no lock;
// flushes and the worker's commit all run on the worker's I/O thread and never overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include <tolvdedup-engine/module/module.h>

namespace DedupEngine {
class Repository;
struct FileMoved;
namespace Parallel {
class JobChain;
}

namespace Worker {

class ModuleFilesCollector {
 public:
  static constexpr size_t kStreams = 256;

  ModuleFilesCollector();
  ~ModuleFilesCollector();
  ModuleFilesCollector(const ModuleFilesCollector&) = delete;
  ModuleFilesCollector& operator=(const ModuleFilesCollector&) = delete;

  // Takes `files` unless it is empty (then the caller keeps it). A set of a slot already
  // held absorbs the held one. InvalidArgument "bad parameter: [%d], lower[%d], upper[%d]"
  // for a stage type outside the stream's slots.
  void add(uint8_t streamId, std::unique_ptr<ModuleTempFiles>& files);
  // Slots holding a set, over every stream.
  size_t size() const;
  // The streams holding at least one set.
  std::set<uint8_t> streams() const;
  // The moves that commit every held set, by stream id then stage type; a set that holds
  // nothing afterwards is dropped, one that still holds files stays for the next commit.
  std::list<FileMoved> dumpFileMoved(const Repository& repo, uint64_t sessionId);

 private:
  // Empty until the stream's first set arrives, then one slot per stage type.
  std::vector<std::vector<std::unique_ptr<ModuleTempFiles>>> streamFiles_;
};

// Flushes the chain's stages in order into `collector` under `streamId` until a stage's
// flush queues jobs or no stage is left; true in the first case (call again once the chain
// is idle). Runs on the chain's session thread while the chain is idle.
bool flush_chain(const std::shared_ptr<Parallel::JobChain>& chain, uint8_t streamId, ModuleFilesCollector& collector);

}  // namespace Worker
}  // namespace DedupEngine
