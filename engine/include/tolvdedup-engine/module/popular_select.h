// The choice of the one bucket to load for a window of chunks: the bucket the most
// sampled chunks of the window point at; on a tie, neighbouring buckets (those at the
// smallest distance apart) are merged into groups until one group leads alone.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <utility>

namespace DedupEngine {

template <class Data>
class IndexRead;
class SampleData;
class HotData;
class ChunkInfo;

// A candidate bucket of a window: the position of the first chunk that pointed at it
// and how many did.
struct CandPos {
  uint16_t first;
  uint16_t count;
};

// The candidate buckets of a window of `count` records from `first`: each Raw record's
// fingerprint is looked up in the sample index, then, when absent there, in the hot
// index of the file's system; positions count every record. Each index is read under
// one shared hold of its own lock (never both at once), so writers adding samples or
// votes from other threads wait for at most one pass over the window.
std::map<uint64_t, CandPos> collectCandidates(const IndexRead<SampleData>& samples, const IndexRead<HotData>& hot,
                                              std::list<ChunkInfo>::const_iterator first, size_t count);

// (addrID, first position) of the chosen group, which keeps its smallest bucket's
// addrID and first position. `candidates` must not be empty (InvalidArgument
// "no candidate"). DedupException "popular select logic error" when a merge changes
// nothing.
std::pair<uint64_t, uint16_t> popularSelect(const std::map<uint64_t, CandPos>& candidates);

}  // namespace DedupEngine
