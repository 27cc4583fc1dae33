// One hot id of a repository as the sample index file lists it: the popularity
// threshold of its hot index and which committed hot files it has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace DedupEngine {

struct HotInfo {
  static constexpr uint16_t FLAG_INDEX = 1;  // the hot directory holds <hotID>.idx
  static constexpr uint16_t FLAG_CAND = 2;   // the hot directory holds <hotID>.cand
  static constexpr size_t ENCODED_SIZE = 8;  // hot id u16, minPopular u32, flags u16, big-endian

  uint16_t hotID = 0;
  // A sampled record of lower popularity is admitted neither to the candidates nor to
  // the hot index.
  uint32_t minPopular = 0;
  uint16_t flags = 0;

  bool operator==(const HotInfo&) const = default;
};

}  // namespace DedupEngine
