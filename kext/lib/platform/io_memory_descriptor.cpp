#include <korvi-kext/platform/io_memory_descriptor.h>

#include <algorithm>
#include <cstring>
#include <new>

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, uint64_t length, IODirection direction) {
  if (address == nullptr) return nullptr;
  return new (std::nothrow) IOMemoryDescriptor(static_cast<uint8_t*>(address), length, direction);
}

IOReturn IOMemoryDescriptor::prepare() {
  prepared_.fetch_add(1);
  return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete() {
  prepared_.fetch_sub(1);
  return kIOReturnSuccess;
}

uint64_t IOMemoryDescriptor::readBytes(uint64_t offset, void* bytes, uint64_t length) const {
  if (offset >= length_) return 0;
  const uint64_t count = std::min(length, length_ - offset);
  std::memcpy(bytes, address_ + offset, count);
  return count;
}

uint64_t IOMemoryDescriptor::writeBytes(uint64_t offset, const void* bytes, uint64_t length) {
  if (offset >= length_) return 0;
  const uint64_t count = std::min(length, length_ - offset);
  std::memcpy(address_ + offset, bytes, count);
  if (count != 0) writtenEnd_ = std::max(writtenEnd_, offset + count);
  return count;
}

IOMemoryMap* IOMemoryDescriptor::map() {
  if (refuseMapping_) return nullptr;
  return new (std::nothrow) IOMemoryMap(address_, length_);
}
