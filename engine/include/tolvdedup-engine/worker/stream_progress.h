// The four progress counters of a stream as the control socket reports them.
#pragma once

#include <cstdint>

namespace DedupEngine::Worker {

struct StreamProgress {
  uint64_t transferSize = 0;
  uint64_t updatedSize = 0;
  uint64_t reserved = 0;
  uint64_t deltaSize = 0;
};

}  // namespace DedupEngine::Worker
