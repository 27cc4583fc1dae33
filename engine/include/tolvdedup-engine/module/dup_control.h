// Keeps a chunk's Dup type only inside a run of at least 32 duplicates at consecutive
// repository addresses, and its Zero type only inside a run of at least 4 consecutive
// zero chunks; the records of a run that ends shorter become ShortDup or ShortZero and
// are stored again as data.
//
// Works on the deduplicating stage's list of classified records, in file order: the
// records of the open run are the `count()` records right before the current one, and
// the stage keeps them in its list while the run is open and short. Owned and used by
// one stage thread. The DedupExceptions guard types that cannot reach it in a correct
// pipeline.
#pragma once

#include <cstdint>
#include <list>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/chunk_type.h>

namespace DedupEngine {

// Turns the `n` records before `it` into their short types (ChunkInfo::setShortType).
// DedupException "Invalid rollback count[%d]" for a negative count.
void rollback(std::list<ChunkInfo>::iterator it, int n);

class DupControl {
 public:
  using Position = std::list<ChunkInfo>::iterator;

  static constexpr uint8_t MIN_DUP_RUN = 32;
  static constexpr uint8_t MIN_ZERO_RUN = 4;

  // The record at `it` was classified (Dup by a cache lookup, New, Zero or Hole): it
  // either continues the run or closes it (short runs roll back) and opens the next.
  // DedupException "invalid ChunkType[%u]" for a short mode or a Raw/short record.
  void checkRollback(Position it);
  // `chunk` was found as the next record of the last duplicate's bucket. DedupException
  // "Invalid mode for continueDup[%u]" outside a Dup run.
  void continueDup(const ChunkInfo& chunk);
  // Settles the open run at the end of the held records (`it`, the list's end), given
  // the job that ends them, then resets. A zero run that the job's zero run continues
  // keeps its type.
  void flushRollback(const FileJob& job, Position it);
  void reset();

  // A Dup run below 32 or a Zero run below 4: its records must stay in the list.
  bool hasShortRun() const;
  ChunkType mode() const { return mode_; }
  uint8_t count() const { return count_; }

 private:
  ChunkType mode_ = ChunkType::Raw;
  uint8_t count_ = 0;
  uint64_t lastOffset_ = 0;
  ChunkAddress lastAddress_;
};

}  // namespace DedupEngine
