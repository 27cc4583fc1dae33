// What one 4096-byte chunk of a backed-up file is.
#pragma once

#include <cstdint>

namespace DedupEngine {

enum class ChunkType : uint8_t {
  Raw = 0,
  New = 1,
  Dup = 2,
  Zero = 3,
  ShortDup = 4,   // a Dup chunk stored again as data
  ShortZero = 5,  // a Zero chunk stored again as data
  Hole = 6,
};

// True for the types whose chunks live in a bucket (New, Dup, ShortDup, ShortZero).
// Raw and values above 6 raise InvalidArgument "Invalid chunk type[%u]".
bool has_address(ChunkType type);

// "Raw", "New", "Dup", "Zero", "ShortDup", "ShortZero", "Hole"; "Unknown" otherwise.
const char* chunkTypeName(ChunkType type);

}  // namespace DedupEngine
