/*
 * Cuts a list of data ranges down to the bytes of one request, dropping those of type None, so a
 * partial read reports only its own sources.
 */
#include <tolvdedup-engine/rafile/data_range.h>

#include <algorithm>

namespace DedupEngine {

DataRangeList extractDataRange(uint64_t off, size_t len, const DataRangeList& list) {
  const uint64_t end = off + len;
  DataRangeList result;
  for (const DataRange& range : list) {
    // Stopping early relies on the list being sorted by offset.
    if (range.offset >= end) break;
    const uint64_t rangeEnd = range.offset + range.length;
    if (rangeEnd <= off || range.type == DataSrcType::None) continue;
    const uint64_t from = std::max(range.offset, off);
    result.push_back({from, std::min(rangeEnd, end) - from, range.type});
  }
  return result;
}

}  // namespace DedupEngine
