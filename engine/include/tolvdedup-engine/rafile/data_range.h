// Where the bytes of a random-access image read came from, and the data source
// through which the caller-side buffers read image bytes that they do not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <utility>

namespace DedupEngine {

// Length of every buffered segment; segment starts are multiples of it.
inline constexpr uint64_t SEGDATA_SIZE = 4096;

enum class DataSrcType : uint32_t {
  None = 0,               // a gap the engine had no data for, delivered as zeros
  WriteBuffer = 1,        // caller bytes not yet handed to the engine
  LRUBuffer = 2,          // a rewrite held until the checkpoint, in memory or spilled
  ReadCache = 3,          // the local read cache
  LastVersion = 4,        // the engine, from the last version
  BackupComposition = 5,  // the engine, from the backup composition
  BackupTemp = 6,         // the engine, from this backup's temporary data
};

struct DataRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  DataSrcType type = DataSrcType::None;

  bool operator==(const DataRange&) const = default;
};

// Lists are in ascending offset order and their ranges do not overlap.
using DataRangeList = std::list<DataRange>;

// Reads `length` image bytes at `offset` into the buffer; returns the count delivered
// and the ranges that describe them. Callers in this module require the whole length.
using DataSource = std::function<std::pair<size_t, DataRangeList>(uint64_t offset, char* buffer, size_t length)>;

// The ranges of `list` clipped to [off, off + len), without `None` ranges.
DataRangeList extractDataRange(uint64_t off, size_t len, const DataRangeList& list);

}  // namespace DedupEngine
