/*
 * Copies key bytes into a libsodium block and makes it read-only, keeping a process-wide count of
 * live blocks. The constructor allocates, checks the lock, copies, protects and only then counts,
 * so a failed construction never enters the count.
 */
#include "guarded_memory.h"

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/memory_lock.h>

namespace DedupEngine::detail {

namespace {

std::atomic<size_t> live{0};
std::atomic_flag lockWarned = ATOMIC_FLAG_INIT;

}  // namespace

GuardedBytes::GuardedBytes(const void* data, size_t size, Part part) : size_(size) {
  if (sodium_init() < 0) {
    if (part == Part::EncKey) {
      TOLV_THROW_ERRNO(errno, "failed to sodium_mlock crypto key, enc key size[%zd]", static_cast<ssize_t>(size));
    }
    TOLV_THROW_ERRNO(errno, "failed to sodium_mlock crypto key, key size[%zd]", static_cast<ssize_t>(size));
  }
  data_ = static_cast<unsigned char*>(sodium_malloc(size));
  if (data_ == nullptr) {
    TOLV_THROW_ERRNO(errno, "failed to sodium_mlock crypto key, key size[%zd]", static_cast<ssize_t>(size));
  }
  // sodium_malloc ignores a refused lock; asking the kernel again tells whether the pages
  // are locked.
  if (size != 0 && tolvkit::platform::lockInMemory(data_, size) != 0 && !lockWarned.test_and_set()) {
    TOLV_LOG_WARN("key memory not locked in RAM (errno %d, memlock limit?): keys stay in guarded, unlocked pages",
                  errno);
  }
  if (size != 0) std::memcpy(data_, data, size);
  if (sodium_mprotect_readonly(data_) != 0) {
    // A throwing constructor gets no destructor call, so the block is freed here. errno is saved
    // because sodium_free may change it, and restored because %m in the message reads it.
    const int err = errno;
    sodium_free(data_);
    data_ = nullptr;
    errno = err;
    TOLV_THROW_ERRNO(err, "failed to sodium_mprotect_readonly crypto key, err[%m]");
  }
  ++live;
}

GuardedBytes::~GuardedBytes() {
  // sodium_free wipes the block before unmapping it.
  if (data_ != nullptr) {
    sodium_free(data_);
    --live;
  }
}

size_t liveGuardedBlocks() { return live.load(); }

}  // namespace DedupEngine::detail
