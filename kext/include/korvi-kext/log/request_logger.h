// The log of request statistics, drained by the daemon: record k in the 32-byte slot at 32 × k (u32 word at 0,
// u64 offset at 4, u32 length at 12, u32 0 at 16, u64 elapsed nanoseconds at 20; bytes 28-31 untouched), and
// after fewer than 500 records the u32 end marker 0xffffffff. At most `capacity` records wait; past that the
// oldest is dropped and counted. Thread-safe: one lock, held for a whole drain.
#pragma once

#include <korvi-kext/log/request_log.h>
#include <korvi-kext/platform/io_lock.h>
#include <korvi-kext/platform/io_memory_descriptor.h>
#include <korvi-kext/platform/io_return.h>

#include <cstdint>

namespace korvi::kext {

class RequestLogger {
 public:
  static constexpr uint32_t kSlotBytes = 32;
  static constexpr uint32_t kRecordsPerDrain = 500;
  static constexpr uint32_t kEndMarker = 0xffffffff;
  static constexpr uint32_t kDefaultCapacity = 65536;

  // False when the lock cannot be had; the logger must not be used then.
  bool init(uint32_t capacity = kDefaultCapacity);
  ~RequestLogger();

  // Appends a copy of `record` (nothing when memory runs out).
  void insertRequestLog(const RequestLog& record);
  // Moves up to 500 of the oldest records into `descriptor`. The caller prepares and completes the descriptor.
  IOReturn getLog(IOMemoryDescriptor* descriptor);

  int32_t count();
  // Records dropped because the log was full.
  uint64_t dropped();

 private:
  struct Node {
    RequestLog record;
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
