// A file range of a composition record as chunk maps.
#pragma once

#include <cstdint>
#include <vector>

namespace DedupEngine {

class ChunkMapRead;
class CompositionRead;

// The chunk maps of the reader's prepared record that cover [start, end), the first and
// last cut to the range; empty when nothing of the record lies there or start == end.
// InvalidArgument "Invalid offset[%llu][%llu] to convert to chunk map" for start > end,
// "Offset not aligned:[%llu][%llu]" unless both are multiples of 4096.
std::vector<ChunkMapRead> convertOffsetToChunkmap(CompositionRead& reader, uint64_t start, uint64_t end);

}  // namespace DedupEngine
