// Key material in libsodium-guarded memory: a page-aligned block between guard pages,
// read-only once filled, excluded from core dumps, locked in RAM where the memlock
// limit allows, wiped and released on destruction.
//
// Locking is best effort: under a small RLIMIT_MEMLOCK (containers) the block stays
// guarded but may be swapped; the first such block is reported with one warning.
#pragma once

#include <cstddef>

namespace DedupEngine::detail {

class GuardedBytes {
 public:
  // Which texts a failure reports: the plain data key / any key bytes, or the wrapped key.
  enum class Part { Key, EncKey };

  // Copies `size` bytes of `data` (null only with size 0). A failed sodium_init or
  // sodium_malloc raises by errno "failed to sodium_mlock crypto key, ...", a failed
  // read-only protection "failed to sodium_mprotect_readonly crypto key, err[...]".
  GuardedBytes(const void* data, size_t size, Part part);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Guarded blocks alive in the process (for tests of the release paths).
size_t liveGuardedBlocks();

}  // namespace DedupEngine::detail
