// One virtual disk. It has no storage of its own: every write is copied into a queue of at most 3 requests that
// the daemon drains (popRequests), and every read is answered from the read cache, with zeros for ranges the
// daemon's bitmap marks unused, or by queueing a read request and polling the cache every 2 ms until the
// daemon's answer arrives. Waits end only with the answer, with dummy mode, or when the device stops running.
//
// A write is applied to the read cache in the same step as it is queued (under the device lock), so a read whose
// request is queued before it finds the write recorded on its pending entry, and one queued after it sees it in
// the daemon's answer. For the same reason a never-written range is checked and its zeros cached in one step.
//
// Made, given its id and registered by the registry service (com_tolvern_korvibackup_main_v2), which holds the
// reference that keeps it; callers of doAsyncReadWrite and the registry's lookups hold their own. Thread-safe:
// the device lock guards the queue, the request ids and the bitmap, and is never held while sleeping or while
// calling the registry; the flags are atomics read without it.
#pragma once

#include <korvi-kext/cache/read_cache.h>
#include <korvi-kext/platform/io_block_storage_device.h>
#include <korvi-kext/platform/io_lock.h>
#include <korvi-kext/platform/io_malloc.h>
#include <korvi-kext/platform/os_string.h>

#include <atomic>
#include <cstdint>

namespace korvi::kext {

class com_tolvern_korvibackup_main_v2;

class com_tolvern_korvibackup_blockdevice_v2 : public IOBlockStorageDevice {
 public:
  static constexpr uint32_t kMaxQueuedRequests = 3;
  static constexpr uint32_t kRequestIdLimit = 1000000;
  static constexpr uint32_t kRequestHeaderBytes = 28;
  static constexpr uint64_t kAllZeroSkipMinimum = 1024 * 1024;
  static constexpr uint32_t kBlockSize = 512;

  // Pop outcomes.
  static constexpr uint32_t kPopEmpty = 0;
  static constexpr uint32_t kPopDone = 1;
  static constexpr uint32_t kPopBufferTooSmall = 2;

  // A new device with one reference, not yet initialised; nullptr when memory runs out.
  static com_tolvern_korvibackup_blockdevice_v2* create();

  // Retains `name`; false when the name is missing or the device's locks cannot be had.
  using IOService::init;
  virtual bool init(OSString* name, uint64_t size, OSDictionary* properties);
  bool start(IOService* provider) override;
  void stop(IOService* provider) override;
  bool terminate(uint32_t options = 0) override;
  bool terminateClient(IOService* client, uint32_t options) override;
  // Only the registry service is accepted as provider.
  bool attach(IOService* provider) override;
  void detach(IOService* provider) override;

  IOReturn doEjectMedia() override;
  IOReturn doFormatMedia(uint64_t byteCapacity) override;
  uint32_t doGetFormatCapacities(uint64_t* capacities, uint32_t capacitiesMaxCount) const override;
  IOReturn doLockUnlockMedia(bool doLock) override;
  IOReturn doSynchronizeCache() override;
  const char* getVendorString() override;
  const char* getProductString() override;
  const char* getRevisionString() override;
  const char* getAdditionalDeviceInfoString() override;
  IOReturn reportBlockSize(uint64_t* blockSize) override;
  IOReturn reportEjectability(bool* isEjectable) override;
  IOReturn reportLockability(bool* isLockable) override;
  IOReturn reportMaxValidBlock(uint64_t* maxBlock) override;
  IOReturn reportMediaState(IOMediaState* mediaState, bool* changedState) override;
  IOReturn reportPollRequirements(bool* pollRequired, bool* pollIsExpensive) override;
  IOReturn reportRemovability(bool* isRemovable) override;
  IOReturn reportWriteProtection(bool* isWriteProtected) override;
  IOReturn getWriteCacheState(bool* enabled) override;
  IOReturn setWriteCacheState(bool enabled) override;
  // Offset and length in 512-byte blocks. A request whose copy cannot be allocated completes with
  // kIOReturnNoMemory. Answers kIOReturnNotAttached, without completing, when the device has no registry, or for
  // a read, when the device is not running or stops while the read waits.
  IOReturn doAsyncReadWrite(IOMemoryDescriptor* buffer, uint64_t block, uint64_t nblks, IOStorageAttributes* attributes,
                            IOStorageCompletion* completion) override;
  IOReturn requestIdle() override;
  IOReturn doDiscard(uint64_t block, uint64_t nblks) override;
  IOReturn doUnmap(IOBlockStorageDeviceExtent* extents, uint32_t extentsCount, uint32_t options) override;

  void setDeviceId(uint32_t id) { deviceId_ = id; }
  uint32_t getDeviceId() const { return deviceId_; }
  uint64_t getSize() const { return size_; }
  // The device keeps its reference.
  virtual OSString* getDeviceName() const { return name_; }
  void setWriteProtect(bool flag) { writeProtect_ = flag; }
  void setAllZeroSkip(bool flag) { allZeroSkip_ = flag; }
  void setDummy() { dummy_ = true; }
  // Ends running whatever `flag` says: waiting requests stop waiting.
  void setRunning(bool flag);
  bool isRunning() const { return running_; }
  // Bit i of `bitmap` (byte i / 8, least significant bit first) marks bytes [i × bytesPerBit, (i + 1) ×
  // bytesPerBit) used. The device takes the bitmap; the registry has checked the values.
  void setUsedBitmap(int32_t bytesPerBit, int32_t length, KernelBuffer bitmap);
  // The daemon's answer to a read; the read cache takes `data`.
  void updateReadCache(uint64_t offset, uint64_t length, KernelBuffer data);
  // Moves queued requests, oldest first, into `descriptor`: 28-byte little-endian headers (device id, request id,
  // type 1 write / 0 read, offset, length), each write followed by its data. `status` answers kPopEmpty
  // (descriptor untouched), kPopDone, or kPopBufferTooSmall with the first record's size in the first 4 bytes
  // and nothing dequeued.
  IOReturn popRequests(uint32_t* status, IOMemoryDescriptor* descriptor);

  // Sets the bits of every bitmap unit the range touches; nothing without a bitmap.
  void markIntervalUsed(uint64_t offset, uint64_t length);
  // Whether any unit the range touches is marked; true without a bitmap, and true (with a kernel log line) when
  // the range's end unit reaches the bitmap's end.
  bool isIntervalUsed(uint64_t offset, uint64_t length);

  uint32_t queuedCount();
  // The id the next request takes (below 1,000,000).
  void setNextRequestIdForTesting(uint32_t id);
  com_tolvern_korvibackup_readcache_v2& readCache() { return readCache_; }

 protected:
  void free() override;

 private:
  struct Request;
  com_tolvern_korvibackup_blockdevice_v2() = default;
  ~com_tolvern_korvibackup_blockdevice_v2() override;

  IOReturn serveWrite(IOMemoryDescriptor* buffer, uint64_t offset, uint64_t length, IOStorageCompletion* completion,
                      com_tolvern_korvibackup_main_v2* registry, uint64_t start, uint32_t logWord);
  IOReturn serveRead(IOMemoryDescriptor* buffer, uint64_t offset, uint64_t length, IOStorageCompletion* completion,
                     com_tolvern_korvibackup_main_v2* registry, uint64_t start, uint32_t logWord);
  // Waits for queue room; then, under the lock, gives a write to the read cache and marks it used, and queues
  // the request. A device that turns dummy meanwhile drops the request (a write still reaches the cache).
  void pushRequest(Request* request);
  uint32_t takeRequestIdLocked();
  void markIntervalUsedLocked(uint64_t offset, uint64_t length);
  bool isIntervalUsedLocked(uint64_t offset, uint64_t length);

  uint32_t deviceId_ = 0;
  uint64_t size_ = 0;
  OSString* name_ = nullptr;
  IOLock* lock_ = nullptr;
  uint32_t nextRequestId_ = 0;
  Request* queueHead_ = nullptr;
  Request* queueTail_ = nullptr;
  int32_t queueCount_ = 0;
  com_tolvern_korvibackup_readcache_v2 readCache_;
  std::atomic<bool> running_{false};
  std::atomic<bool> allZeroSkip_{false};
  std::atomic<bool> dummy_{false};
  std::atomic<bool> writeProtect_{false};
  int32_t bytesPerBit_ = 0;
  int32_t bitmapLength_ = 0;
  KernelBuffer bitmap_;
};

}  // namespace korvi::kext
