// Forward-only cursors over the chunk maps of a file's previous version, for the two
// stages that compare a file with it. The caller asks for increasing offsets of one
// file; the composition reader, positioned on the previous version's record, is asked
// for only when the cursor leaves its current map (`reader` makes or returns it).
// Reader errors pass through. One stage thread each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/chunk_map.h>

namespace DedupEngine {

class CompositionRead;

using CompositionReaderFn = std::function<CompositionRead&()>;

// What the previous version holds at one offset, chunk by chunk.
class PreviousChunkCursor {
 public:
  struct Answer {
    bool found = false;
    bool zero = false;
    ChunkAddress address;
  };

  // Not found in a gap of the previous version (or for a step backwards); found and
  // zero in a zero map; otherwise the address of the chunk stored at `offset`.
  Answer getSrcAddress(uint64_t offset, const CompositionReaderFn& reader);

 private:
  ChunkMapRead map_;
};

// The bucket of the previous version's chunk map at an offset, once per map.
class PreviousBucketCursor {
 public:
  // The addrID of the first chunk of the map covering `offset`; nothing in a gap or a
  // zero map. Afterwards offsets below nextOffset() need no lookup. DedupException
  // "invalid workflow[%llu][%llu]" for an offset below nextOffset().
  std::optional<uint64_t> getSrcAddrID(uint64_t offset, const CompositionReaderFn& reader);
  uint64_t nextOffset() const { return nextOffset_; }

 private:
  uint64_t nextOffset_ = 0;
  ChunkMapRead map_;
};

}  // namespace DedupEngine
