// Kernel allocations, which may fail: IOMalloc answers nullptr then. KernelBuffer owns one allocation with its
// length (moves only). A test can make every allocation of at least a given size fail, to drive the paths
// that must not turn a failed allocation into success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

void* IOMalloc(size_t size);
void IOFree(void* address, size_t size);

// Every allocation of `minimumBytes` or more fails from now on; 0 ends that. Thread-safe.
void setIOMallocFailureForTesting(size_t minimumBytes);

class KernelBuffer {
 public:
  KernelBuffer() = default;
  // Allocates `length` bytes, uninitialised; check valid() (a length of 0 owns nothing and is valid).
  explicit KernelBuffer(size_t length)
      : data_(length == 0 ? nullptr : static_cast<uint8_t*>(IOMalloc(length))), length_(data_ ? length : 0) {
    valid_ = length == 0 || data_ != nullptr;
  }
  KernelBuffer(KernelBuffer&& other) noexcept { *this = std::move(other); }
  KernelBuffer& operator=(KernelBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      length_ = std::exchange(other.length_, 0);
      valid_ = std::exchange(other.valid_, true);
    }
    return *this;
  }
  KernelBuffer(const KernelBuffer&) = delete;
  KernelBuffer& operator=(const KernelBuffer&) = delete;
  ~KernelBuffer() { reset(); }

  bool valid() const { return valid_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  void reset() {
    if (data_ != nullptr) IOFree(data_, length_);
    data_ = nullptr;
    length_ = 0;
    valid_ = true;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  bool valid_ = true;
};
