// Chunk counts of a backed-up file by kind, as the engine sums them per file and
// reports them with the file's record.
#pragma once

#include <cstdint>

namespace tolvkit {

struct TransferInfo {
  uint64_t newCount = 0;   // new chunks, and duplicate or zero chunks stored again
  uint64_t dupCount = 0;   // duplicate chunks
  uint64_t zeroCount = 0;  // zero chunks
  uint64_t holeCount = 0;  // chunks of holes

  TransferInfo& operator+=(const TransferInfo& other) {
    newCount += other.newCount;
    dupCount += other.dupCount;
    zeroCount += other.zeroCount;
    holeCount += other.holeCount;
    return *this;
  }

  bool operator==(const TransferInfo&) const = default;
};

}  // namespace tolvkit
