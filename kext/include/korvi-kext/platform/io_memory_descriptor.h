// A span of a caller's memory handed to kernel code: the block layer's buffer of one request, or the buffer of a
// user-space call. It does not own the bytes, which must outlive it. Reads and writes are bounded by its length
// and answer the bytes copied. prepare/complete bracket a transfer; map() gives the span as kernel addresses for
// as long as the map lives (released by the caller), or nullptr when mapping is refused, which a test can force.
// writtenEnd() tells how far writeBytes reached, so that a call's output travels no further than its writes.
// One thread at a time; the bytes themselves are the owner's to guard.
#pragma once

#include <korvi-kext/platform/io_return.h>
#include <korvi-kext/platform/os_object.h>

#include <atomic>
#include <cstdint>

enum IODirection : uint32_t {
  kIODirectionNone = 0,
  kIODirectionIn = 1,   // device to memory: a read
  kIODirectionOut = 2,  // memory to device: a write
};

class IOMemoryMap;

class IOMemoryDescriptor : public OSObject {
 public:
  // A new descriptor with one reference, or nullptr for a null address.
  static IOMemoryDescriptor* withAddress(void* address, uint64_t length, IODirection direction);

  IODirection getDirection() const { return direction_; }
  uint64_t getLength() const { return length_; }
  IOReturn prepare();
  IOReturn complete();
  uint64_t readBytes(uint64_t offset, void* bytes, uint64_t length) const;
  uint64_t writeBytes(uint64_t offset, const void* bytes, uint64_t length);
  // The end of the furthest range writeBytes copied into (0 before any).
  uint64_t writtenEnd() const { return writtenEnd_; }
  IOMemoryMap* map();

  // Every later map() of this descriptor answers nullptr.
  void refuseMappingForTesting() { refuseMapping_ = true; }
  // How many prepare() calls are not yet matched by complete().
  int preparedCount() const { return prepared_.load(); }

 private:
  IOMemoryDescriptor(uint8_t* address, uint64_t length, IODirection direction)
      : address_(address), length_(length), direction_(direction) {}
  uint8_t* address_;
  uint64_t length_;
  IODirection direction_;
  uint64_t writtenEnd_ = 0;
  std::atomic<bool> refuseMapping_{false};
  std::atomic<int> prepared_{0};
};

class IOMemoryMap : public OSObject {
 public:
  const uint8_t* getAddress() const { return address_; }
  uint64_t getLength() const { return length_; }

 private:
  friend class IOMemoryDescriptor;
  IOMemoryMap(const uint8_t* address, uint64_t length) : address_(address), length_(length) {}
  const uint8_t* address_;
  uint64_t length_;
};
