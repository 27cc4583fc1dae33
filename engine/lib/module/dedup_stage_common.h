// What the two deduping stages share: their entry and the reader of a file's previous version.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::detail {

// One job at a time (finding the lock held means the runtime broke that rule), file jobs only,
// the work counted in bytes of the job's chunks.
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

// The composition record of `file`'s previous version, opened and positioned at its offset.
// Without an open file or a previous version the stage was driven out of order.
inline std::unique_ptr<CompositionRead> openPreviousVersion(const tolvkit::Path& compPath, const OpenedFile* file) {
  const FileInfo* previous = file != nullptr ? file->getSourceFileInfo(SourceReferenceType::Source) : nullptr;
  if (previous == nullptr) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Invalid workflow");
  auto reader = std::make_unique<CompositionRead>(compPath, previous->streamId,
                                                  static_cast<uint64_t>(previous->sessionId), false, false, false);
  reader->prepare(static_cast<uint64_t>(previous->offset));
  return reader;
}

}  // namespace DedupEngine::detail
