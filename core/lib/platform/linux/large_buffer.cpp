/*
 * Holds a zero-filled block of anonymous private memory for the life of one object. The
 * constructor either maps it or throws, and moves hand over pointer and size together, so one
 * object at a time is left to unmap it.
 */
#include <tolvkit/platform/large_buffer.h>

#include <sys/mman.h>

#include <new>
#include <utility>

namespace tolvkit::platform {

LargeBuffer::LargeBuffer(size_t bytes) : size_(bytes) {
  if (bytes == 0) throw std::bad_alloc();
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without transparent huge pages the buffer works on small pages.
  ::madvise(memory, bytes, MADV_HUGEPAGE);
  data_ = static_cast<char*>(memory);
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    // The block held so far goes first, since its address is lost with the next assignment.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace tolvkit::platform
