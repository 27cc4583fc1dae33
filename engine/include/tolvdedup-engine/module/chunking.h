// The first stage of a write chain: fingerprints every raw 4096-byte chunk of an
// ordered file job (SHA-256) and turns chunks of zero bytes into data-less Zero chunks.
//
// Stateless: the stage runs in a parallel pool and several jobs of one stream may be
// in run() at once; the buffering stage behind it restores their order. Errors:
// InvalidArgument for a job of another class or a chunk already classified,
// DedupException for a raw chunk that is not exactly 4096 bytes; the records checked
// before the failing one keep their result.
#pragma once

#include <cstdint>
#include <memory>

#include <tolvdedup-engine/module/module.h>

namespace DedupEngine {

class OrderedFileJob;

class ChunkingModule : public Module {
 public:
  ChunkingModule() : Module(ModuleType::Chunking) {}

  // Takes an OrderedFileJob (InvalidArgument "Error: wrong input job type" otherwise),
  // emits it to the next stage and returns 4096 per record of a data job, 0 for a zero
  // or hole run.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;

 private:
  uint64_t _run(std::unique_ptr<OrderedFileJob> job, const EmitFn& emit);
};

// True when the 4096 bytes at `data` are all zero.
bool check_zero_chunk(const char* data);

}  // namespace DedupEngine
