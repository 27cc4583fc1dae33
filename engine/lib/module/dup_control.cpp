/*
 * Turns runs of duplicate or zero records that end too short back into their short types.
 * checkRollback takes the records in order and either extends the open run or closes it and starts
 * from the new record. continueDup extends a duplicate run whose next record is already known to
 * belong to it, and flushRollback closes the last run before a job is handed on. Only a count is
 * kept, no iterators, so the run's records must stand directly before the position passed in.
 */
#include <tolvdedup-engine/module/dup_control.h>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

using tolvkit::exception::DedupEngine::DedupException;

[[noreturn]] void invalidType(ChunkType type) {
  TOLV_THROW(DedupException, "invalid ChunkType[%u]", static_cast<unsigned>(type));
}

// The address right after `address` in its pool: index 8191 continues at index 0 of
// the next bucket.
bool followsAddress(ChunkAddress address, ChunkAddress previous) {
  if (previous.getChunkIdx() + 1u < ChunkAddress::MAX_CHUNKS_PER_BUCKET) {
    return address.value() == previous.value() + 1;
  }
  return previous.getBucketID() < ChunkAddress::MAX_BUCKET_ID && address.getPoolID() == previous.getPoolID() &&
         address.getBucketID() == previous.getBucketID() + 1 && address.getChunkIdx() == 0;
}

int shortRun(uint8_t count, uint8_t threshold) { return count < threshold ? count : 0; }

}  // namespace

// Steps back before marking, so `it` itself is left alone and may be end(). The list must hold at
// least n records before it.
void rollback(std::list<ChunkInfo>::iterator it, int n) {
  if (n < 0) TOLV_THROW(DedupException, "Invalid rollback count[%d]", n);
  for (; n > 0; --n) (--it)->setShortType();
}

void DupControl::checkRollback(Position it) {
  const ChunkInfo& record = *it;
  int n = 0;
  switch (mode_) {
    case ChunkType::Dup:
      if (record.type == ChunkType::Dup && followsAddress(record.address, lastAddress_)) {
        // Counting stops at the minimum, since shortRun only asks whether the run stayed below it.
        if (count_ < MIN_DUP_RUN) ++count_;
        lastAddress_ = record.address;
        return;
      }
      n = shortRun(count_, MIN_DUP_RUN);
      break;
    case ChunkType::Zero:
      if (record.type == ChunkType::Zero && record.offset == lastOffset_ + CHUNK_SIZE) {
        if (count_ < MIN_ZERO_RUN) ++count_;
        lastOffset_ = record.offset;
        return;
      }
      n = shortRun(count_, MIN_ZERO_RUN);
      break;
    case ChunkType::ShortDup:
    case ChunkType::ShortZero: invalidType(record.type);
    default: break;
  }
  // The record at `it` ended the run, so only the ones before it are marked.
  rollback(it, n);

  switch (record.type) {
    case ChunkType::Dup:
      lastAddress_ = record.address;
      count_ = 1;
      break;
    case ChunkType::Zero:
      lastOffset_ = record.offset;
      count_ = 1;
      break;
    case ChunkType::New:
    case ChunkType::Hole: break;
    default: invalidType(record.type);
  }
  mode_ = record.type;
}

void DupControl::continueDup(const ChunkInfo& chunk) {
  if (mode_ != ChunkType::Dup) {
    TOLV_THROW(DedupException, "Invalid mode for continueDup[%u]", static_cast<unsigned>(mode_));
  }
  if (count_ < MIN_DUP_RUN) ++count_;
  lastAddress_ = chunk.address;
}

void DupControl::flushRollback(const FileJob& job, Position it) {
  int n = 0;
  switch (mode_) {
    case ChunkType::Zero:
      // Zeros keep their type when the next job is a zero job that starts exactly one chunk after
      // the last of them, because the run goes on there.
      if (!(job.jobType == JobType::JobZero && job.getOffset() == lastOffset_ + CHUNK_SIZE)) {
        n = shortRun(count_, MIN_ZERO_RUN);
      }
      break;
    case ChunkType::ShortDup:
    case ChunkType::ShortZero: invalidType(mode_);
    case ChunkType::Dup: n = shortRun(count_, MIN_DUP_RUN); break;
    default: break;
  }
  rollback(it, n);
  reset();
}

void DupControl::reset() { *this = DupControl(); }

bool DupControl::hasShortRun() const {
  return (mode_ == ChunkType::Dup && count_ < MIN_DUP_RUN) || (mode_ == ChunkType::Zero && count_ < MIN_ZERO_RUN);
}

}  // namespace DedupEngine
