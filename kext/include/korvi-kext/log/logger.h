// The kernel's text log, drained by the daemon: each line is 256 bytes, "%06lu:%09d " (seconds and nanoseconds
// since boot) and the text from offset 17, NUL-terminated. At most `capacity` lines wait; past that the oldest
// line is dropped and counted, so a log nobody reads cannot take the kernel's memory. Thread-safe: one lock,
// held for a whole drain.
#pragma once

#include <korvi-kext/platform/io_lock.h>
#include <korvi-kext/platform/io_memory_descriptor.h>
#include <korvi-kext/platform/io_return.h>

#include <cstdint>

namespace korvi::kext {

class Logger {
 public:
  static constexpr uint32_t kLineBytes = 256;
  static constexpr uint32_t kTextOffset = 17;
  static constexpr uint32_t kLinesPerDrain = 500;
  static constexpr uint32_t kDefaultCapacity = 4096;

  // False when the lock cannot be had; the logger must not be used then.
  bool init(uint32_t capacity = kDefaultCapacity);
  ~Logger();

  // Appends a line for `text` (nothing for nullptr or when memory runs out).
  void insertLog(const char* text);
  // Moves up to 500 of the oldest lines into `descriptor`, line k at 256 × k; bytes after the last line are left
  // as they were. The caller prepares and completes the descriptor.
  IOReturn getLog(IOMemoryDescriptor* descriptor);

  int32_t count();
  // Lines dropped because the log was full.
  uint64_t dropped();

 private:
  struct Node {
    char line[kLineBytes];
    Node* next;
  };
  IOLock* lock_ = nullptr;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int32_t count_ = 0;
  uint32_t capacity_ = kDefaultCapacity;
  uint64_t dropped_ = 0;
};

}  // namespace korvi::kext
