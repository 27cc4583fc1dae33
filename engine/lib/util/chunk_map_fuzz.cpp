// Stored 20-byte chunk-map records back to back, as compositions hold them (the parser
// works on bytes already read): each one is parsed and, when it parses, trimmed at
// offsets the record picks, as readers cut ranges.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/util/chunk_map.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  const std::string image(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at + ChunkMapRecord::SIZE <= image.size(); at += ChunkMapRecord::SIZE) {
    try {
      const ChunkMapRead map = ChunkMapRecord(image.data() + at).parse();
      if (map.getLength() == 0) continue;
      // Trim points inside the map, picked by the record's last byte.
      const auto pick = static_cast<uint8_t>(image[at + ChunkMapRecord::SIZE - 1]);
      const uint64_t length = map.getLength();
      const uint64_t left = map.getOffset() + (pick % length) * CHUNK_SIZE;
      const uint64_t right =
          map.getEnd() - ((pick / 2) % (length - (left - map.getOffset()) / CHUNK_SIZE)) * CHUNK_SIZE;
      for (const ChunkMapRead& piece : map.trim(left, right)) {
        if (!piece.isZeroMap() && piece.getLength() > 0) (void)piece.getAddressShift(piece.getOffset());
      }
      (void)ChunkMapRecord(map).parse();
    } catch (const tolvkit::exception::Exception&) {}
  }
  return 0;
}
