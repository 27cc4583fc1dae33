// How a stored chunk is encoded; kept in 3 bits wherever it is stored.
#pragma once

#include <cstdint>

namespace DedupEngine {

enum class CompressType : uint8_t {
  Uncompressed = 0,  // the raw 4096 bytes
  LZ4 = 1,           // written only by older versions
  ZSTD = 2,          // one Zstandard frame of at most 4095 bytes
  Compacted = 4,     // nothing stored: dropped by extent removal
};

}  // namespace DedupEngine
