#include <tolvkit/platform/free_memory.h>

#include <malloc.h>

namespace tolvkit::platform {

void keepFreeMemoryUpTo(size_t bytes) {
  // Fixed thresholds also end the allocator's own raising of them, which made the heap shrink
  // and grow again around every large reply.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace tolvkit::platform
