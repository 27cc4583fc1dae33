// Test helper: engine table sizes far above what a test writes, yet a fraction of the product's. Zeroing and freeing
// the product's 64 MiB sample index and fingerprint caches for every engine a test opens dominated the engine tests
// under the sanitizers.
#pragma once

#include <tolvdedup-engine/module/engine_state.h>

namespace DedupEngine::testing {

inline MemoryLimit smallMemoryLimit() {
  MemoryLimit limits;
  limits.sampleIndexRecords /= 16;
  limits.cacheMaxRecord /= 2;  // the caches' smallest sizes
  limits.cacheMaxHashNum /= 2;
  return limits;
}

}  // namespace DedupEngine::testing
