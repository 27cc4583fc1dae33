#include <korvi-kext/platform/io_malloc.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<size_t> failFrom{0};
}

void* IOMalloc(size_t size) {
  const size_t limit = failFrom.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) return nullptr;
  return std::malloc(size);
}

void IOFree(void* address, size_t) { std::free(address); }

void setIOMallocFailureForTesting(size_t minimumBytes) { failFrom.store(minimumBytes, std::memory_order_relaxed); }
