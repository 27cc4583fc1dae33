// The entry the two deduping stages share: one job at a time (finding the lock held means the
// runtime broke that rule), file jobs only, the work counted in bytes of the job's chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <tolvdedup-engine/module/job.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::detail {

// `run(std::unique_ptr<FileJob>)` does the stage's work; its exceptions pass through.
template <class Run>
uint64_t runFileJob(std::mutex& runLock, std::unique_ptr<Job> job, Run&& run) {
  std::unique_lock<std::mutex> lock(runLock, std::try_to_lock);
  if (!lock.owns_lock()) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Bug: invalid workflow");
  auto* fileJob = dynamic_cast<FileJob*>(job.get());
  if (fileJob == nullptr) TOLV_THROW(tolvkit::exception::InvalidArgument, "wrong input job type");
  job.release();
  const uint64_t chunkNum = fileJob->chunkNum;
  run(std::unique_ptr<FileJob>(fileJob));
  return chunkNum * CHUNK_SIZE;
}

}  // namespace DedupEngine::detail
