// Stored 20-byte chunk-map records, as compositions hold them back to back: each one is
// parsed and, when it parses, trimmed at the offsets the input gives, as readers cut ranges.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/fuzz_input.h>

#include <fcntl.h>

#include <tolvdedup-engine/util/chunk_map.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine;
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("maps", data, size));
  tolvkit::ScopedFd fd(path, O_RDONLY);
  std::string image(size, '\0');
  if (size > 0 && fd.pread(image.data(), size, 0) != size) return 0;
  for (size_t at = 0; at + ChunkMapRecord::SIZE <= image.size(); at += ChunkMapRecord::SIZE) {
    try {
      const ChunkMapRead map = ChunkMapRecord(image.data() + at).parse();
      if (map.getLength() == 0) continue;
      // Trim points inside the map, picked by the record's last byte.
      const auto pick = static_cast<uint8_t>(image[at + ChunkMapRecord::SIZE - 1]);
      const uint64_t length = map.getLength();
      const uint64_t left = map.getOffset() + (pick % length) * CHUNK_SIZE;
      const uint64_t right = map.getEnd() - ((pick / 2) % (length - (left - map.getOffset()) / CHUNK_SIZE)) * CHUNK_SIZE;
      for (const ChunkMapRead& piece : map.trim(left, right)) {
        if (!piece.isZeroMap() && piece.getLength() > 0) (void)piece.getAddressShift(piece.getOffset());
      }
      (void)ChunkMapRecord(map).parse();
    } catch (const tolvkit::exception::Exception&) {
    }
  }
  return 0;
}
