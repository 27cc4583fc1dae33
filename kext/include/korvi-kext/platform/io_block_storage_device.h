// What a virtual disk answers the block-storage layer stacked on it. doAsyncReadWrite serves one request: it
// either calls the completion (once) and answers success, or answers an error without calling it. The layer
// holds a reference to the device for the length of every call, and may call from several threads at once.
#pragma once

#include <korvi-kext/platform/io_memory_descriptor.h>
#include <korvi-kext/platform/io_return.h>
#include <korvi-kext/platform/io_service.h>

#include <cstdint>

using IOStorageCompletionAction = void (*)(void* target, void* parameter, IOReturn status, uint64_t actualByteCount);

struct IOStorageCompletion {
  void* target = nullptr;
  IOStorageCompletionAction action = nullptr;
  void* parameter = nullptr;
};

struct IOStorageAttributes {
  uint32_t options = 0;
};

struct IOBlockStorageDeviceExtent {
  uint64_t blockStart = 0;
  uint64_t blockCount = 0;
};

enum IOMediaState : uint32_t { kIOMediaStateOffline = 0, kIOMediaStateOnline = 1, kIOMediaStateBusy = 2 };

class IOBlockStorageDevice : public IOService {
 public:
  virtual IOReturn doEjectMedia() = 0;
  virtual IOReturn doFormatMedia(uint64_t byteCapacity) = 0;
  virtual uint32_t doGetFormatCapacities(uint64_t* capacities, uint32_t capacitiesMaxCount) const = 0;
  virtual IOReturn doLockUnlockMedia(bool doLock) = 0;
  virtual IOReturn doSynchronizeCache() = 0;
  virtual const char* getVendorString() = 0;
  virtual const char* getProductString() = 0;
  virtual const char* getRevisionString() = 0;
  virtual const char* getAdditionalDeviceInfoString() = 0;
  virtual IOReturn reportBlockSize(uint64_t* blockSize) = 0;
  virtual IOReturn reportEjectability(bool* isEjectable) = 0;
  virtual IOReturn reportLockability(bool* isLockable) = 0;
  virtual IOReturn reportMaxValidBlock(uint64_t* maxBlock) = 0;
  virtual IOReturn reportMediaState(IOMediaState* mediaState, bool* changedState) = 0;
  virtual IOReturn reportPollRequirements(bool* pollRequired, bool* pollIsExpensive) = 0;
  virtual IOReturn reportRemovability(bool* isRemovable) = 0;
  virtual IOReturn reportWriteProtection(bool* isWriteProtected) = 0;
  virtual IOReturn getWriteCacheState(bool* enabled) = 0;
  virtual IOReturn setWriteCacheState(bool enabled) = 0;
  virtual IOReturn doAsyncReadWrite(IOMemoryDescriptor* buffer, uint64_t block, uint64_t nblks,
                                    IOStorageAttributes* attributes, IOStorageCompletion* completion) = 0;
  virtual IOReturn requestIdle() = 0;
  virtual IOReturn doDiscard(uint64_t block, uint64_t nblks) = 0;
  virtual IOReturn doUnmap(IOBlockStorageDeviceExtent* extents, uint32_t extentsCount, uint32_t options) = 0;

 protected:
  IOBlockStorageDevice() = default;
};
