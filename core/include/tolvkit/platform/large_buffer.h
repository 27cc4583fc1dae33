// Zero-filled memory of a few MiB for a data path, filled soon after it is made. Where the
// system offers large pages they back it: every first touch of a 4 KiB page costs a fault,
// which on a virtual machine costs more than copying the page.
//
// Move-only; the memory goes back to the system on destruction. Any thread may use the bytes;
// the object itself is not synchronised.
#pragma once

#include <cstddef>

namespace tolvkit::platform {

class LargeBuffer {
 public:
  // std::bad_alloc when the system refuses `bytes` (more than 0).
  explicit LargeBuffer(size_t bytes);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tolvkit::platform
