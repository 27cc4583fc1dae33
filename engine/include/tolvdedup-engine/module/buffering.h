// The stage behind each parallel stage of a write chain: puts the jobs of one stream
// back into the order of their sequence ids (numbered from 0 without gaps).
//
// One instance per buffering stage of a chain; it owns the jobs that wait for their
// turn. The runtime calls run() one job at a time; a second thread that finds the run
// lock held fails with DedupException "Bug: invalid workflow" instead of waiting.
// Refusals (InvalidArgument) leave the instance unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <tolvdedup-engine/module/module.h>

namespace DedupEngine {

class BufferingModule : public Module {
 public:
  // Waiting jobs, or chunk records they hold, at which the input queue counts as full.
  static constexpr size_t MAX_WAITING_JOBS = 16;
  static constexpr uint64_t MAX_BUFFERED_CHUNKS = 8192;

  // `type` is one of the four buffering stage types.
  explicit BufferingModule(ModuleType type);
  ~BufferingModule() override;

  // Emits the job when it is the one expected next, followed by every waiting job that
  // is then in turn; otherwise keeps it and sets REPORT_MODULE_MEM_FULL once 16 jobs or
  // 8192 chunk records wait. Returns 1. InvalidArgument "Error: wrong input job type"
  // for a job that is not a SequentialJob; "Invalid sequence ID[%llu][%llu]" (job,
  // expected) for a sequence id already emitted or already waiting.
  uint64_t run(std::unique_ptr<Job> job, const EmitFn& emit, Report& report) override;
  // {"file_buffer": {"waitSeqID": next expected, "buffer": waiting ids, space separated}}
  // as indented JSON, every value a string.
  std::string info() const override;

 private:
  struct Waiting {
    std::unique_ptr<Job> job;
    uint64_t chunks;  // allocChunkNum() on arrival
  };

  void _run(std::unique_ptr<Job> job, uint64_t seq, uint64_t chunks, const EmitFn& emit, Report& report);
  // Emits and advances; a job the emit refuses stays with the caller.
  void _enqueueJob(std::unique_ptr<Job>& job, const EmitFn& emit);

  std::mutex runLock_;
  // Guards the members below against info(), which the pools' statistics call from another thread; runs
  // change them only under runLock_, so they read them without it.
  mutable std::mutex infoLock_;
  uint64_t nextSeq_ = 0;
  std::map<uint64_t, Waiting> waiting_;
  uint64_t bufferedChunks_ = 0;
};

}  // namespace DedupEngine
