#include <tolvdedup-engine/util/chunk_bytes.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <tolvkit/platform/large_buffer.h>

#if defined(__SANITIZE_ADDRESS__)
#define KORVI_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVI_POOL_POISONS 1
#endif
#endif
#ifdef KORVI_POOL_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace DedupEngine {

namespace {

// A buffer given back is unreadable until handed out again, so that a use after its release
// still fails under the address sanitizer.
void markReleased(char* bytes, bool released) {
#ifdef KORVI_POOL_POISONS
  if (released) {
    ASAN_POISON_MEMORY_REGION(bytes, ChunkBufferPool::kBytes);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(bytes, ChunkBufferPool::kBytes);
  }
#else
  (void)bytes;
  (void)released;
#endif
}

}  // namespace

struct ChunkBufferPool::Impl {
  Impl() : region(kRegionBytes) {}

  const tolvkit::platform::LargeBuffer region;
  mutable std::mutex mutex;
  size_t carved = 0;         // bytes of the region handed out at least once
  std::vector<char*> freed;  // given back, most recent last
};

namespace {

// Set once the pool exists: a process that never takes a buffer never reserves the region.
std::atomic<ChunkBufferPool*> existingPool{nullptr};

}  // namespace

ChunkBufferPool& ChunkBufferPool::getInstance() {
  // Never destroyed: buffers may be given back by threads that outlive static destruction.
  static ChunkBufferPool* const pool = [] {
    auto* made = new ChunkBufferPool();
    existingPool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

ChunkBufferPool::ChunkBufferPool() {
  try {
    impl_ = std::make_unique<Impl>();
  } catch (const std::bad_alloc&) {
    // Without its region the pool hands out heap buffers.
  }
}

ChunkBufferPool::~ChunkBufferPool() = default;

ChunkBytes ChunkBufferPool::take() {
  if (impl_) {
    char* bytes = nullptr;
    {
      const std::lock_guard<std::mutex> lock(impl_->mutex);
      if (!impl_->freed.empty()) {
        bytes = impl_->freed.back();
        impl_->freed.pop_back();
      } else if (impl_->carved + kBytes <= impl_->region.size()) {
        bytes = impl_->region.data() + impl_->carved;
        impl_->carved += kBytes;
      }
    }
    if (bytes != nullptr) {
      markReleased(bytes, false);
      return ChunkBytes(bytes);
    }
  }
  return ChunkBytes(new char[kBytes]);
}

bool ChunkBufferPool::owns(const char* bytes) const {
  if (!impl_) return false;
  const char* start = impl_->region.data();
  return bytes >= start && bytes < start + impl_->region.size();
}

size_t ChunkBufferPool::freeCount() const {
  if (!impl_) return 0;
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->freed.size();
}

void ChunkBufferPool::giveBack(char* bytes) noexcept {
  markReleased(bytes, true);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  try {
    impl_->freed.push_back(bytes);
  } catch (...) {
    // No room to remember it: the buffer stays unused, which only costs its 4 KiB.
  }
}

void ChunkBytesDelete::operator()(char* bytes) const noexcept {
  if (bytes == nullptr) return;
  // A pool buffer was taken after the pool existed: its taker's release of it orders this load.
  ChunkBufferPool* pool = existingPool.load(std::memory_order_acquire);
  if (pool != nullptr && pool->owns(bytes)) {
    pool->giveBack(bytes);
  } else {
    delete[] bytes;
  }
}

}  // namespace DedupEngine
