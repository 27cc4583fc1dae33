// The kernel extension's single service: it owns the virtual disks and hands out their ids (from 1, never reused
// while it lives, one used by every add attempt), holds the two flags that hold device I/O back, deals the
// daemon's pops round robin over the disks, routes read answers and bitmaps to them and keeps the text and
// request logs.
//
// Thread-safe. The registry lock guards the disk list, the id counter and the pop cursor; it is held while a
// disk pops (so pops never interleave) and while one is removed, never while a disk is initialised. Lookups by
// id take a reference under the lock, so a disk removed meanwhile lives until the caller is done. Lock order:
// registry, then a disk's; the logs' locks are taken with neither held.
#pragma once

#include <korvi-kext/device/block_device.h>
#include <korvi-kext/device/device_info_struct.h>
#include <korvi-kext/log/logger.h>
#include <korvi-kext/log/request_logger.h>
#include <korvi-kext/platform/io_lock.h>
#include <korvi-kext/platform/io_memory_descriptor.h>
#include <korvi-kext/platform/io_service.h>
#include <korvi-kext/platform/os_array.h>
#include <korvi-kext/platform/os_string.h>

#include <atomic>
#include <cstdint>

namespace korvi::kext {

class com_tolvern_korvibackup_main_v2 : public IOService {
 public:
  // Layout of a read answer: u32 device id, u64 offset, u64 length, then the data.
  static constexpr uint32_t kAnswerHeaderBytes = 20;
  // Layout of a bitmap input: 4096 bytes ignored, u32 device id, i32 bytes per bit, i32 length, the bitmap.
  static constexpr uint32_t kBitmapIdOffset = 4096;
  static constexpr uint32_t kBitmapHeaderBytes = 4108;

  // A new service with one reference, not yet initialised; nullptr when memory runs out.
  static com_tolvern_korvibackup_main_v2* create();

  bool init(OSDictionary* properties = nullptr) override;
  bool start(IOService* provider) override;
  // Removes every disk, then stops.
  void stop(IOService* provider) override;
  bool open(IOService* forClient, uint32_t options = 0, void* argument = nullptr) override;
  void close(IOService* forClient, uint32_t options = 0) override;
  // Ends every disk's running state and the open client's hold, then terminates.
  bool terminate(uint32_t options = 0) override;

  virtual bool addDevice(OSString* name, uint64_t size, bool writeProtect);
  virtual bool removeDevice(uint32_t deviceId);
  virtual int32_t deviceCount();
  // Fills `record` for the disk at list position `index`; false, nothing written, when there is none.
  virtual bool getDeviceInfo(uint32_t index, DeviceInfoStruct* record);

  // The disk with that id with a reference for the caller to release, or nullptr.
  com_tolvern_korvibackup_blockdevice_v2* copyDeviceByDeviceId(uint32_t deviceId);
  // The open client, or nullptr.
  IOService* openClient();

  void test() {}
  void setBlocking() { blocking_ = !blocking_; }
  bool getBlocking() const { return blocking_; }
  void setWriteBlocking() { writeBlocking_ = !writeBlocking_; }
  bool getWriteBlocking() const { return writeBlocking_; }

  // One disk's batch, dealt round robin from the disk after the last one served (or the same disk after a too
  // small buffer). Statuses as com_tolvern_korvibackup_blockdevice_v2::popRequests.
  IOReturn popRequests(uint32_t* status, IOMemoryDescriptor* descriptor);
  // kIOReturnBadArgument for an input that cannot be mapped, is shorter than its header or than the length it
  // names, or names no listed disk.
  IOReturn updateReadCache(IOMemoryDescriptor* descriptor);
  // kIOReturnBadArgument also for bytes per bit or a length not above 0, and a length that is not the disk size
  // over 8 × bytes per bit, rounded up.
  IOReturn setUsedBitmap(IOMemoryDescriptor* descriptor);
  void setAllZeroSkip(uint32_t deviceId, bool flag);
  void setDeviceDummy(uint32_t deviceId);

  void insertLog(const char* text) { log_.insertLog(text); }
  IOReturn getLog(IOMemoryDescriptor* descriptor);
  void insertRequestLog(const RequestLog& record) { requestLog_.insertRequestLog(record); }
  IOReturn getRequestLog(IOMemoryDescriptor* descriptor);
  Logger& textLog() { return log_; }
  RequestLogger& requestLog() { return requestLog_; }

 protected:
  com_tolvern_korvibackup_main_v2() = default;
  void free() override;

 private:
  com_tolvern_korvibackup_blockdevice_v2* findDeviceLocked(uint32_t deviceId, uint32_t* index = nullptr);

  OSArray* devices_ = nullptr;
  uint32_t nextDeviceId_ = 1;
  IOLock* lock_ = nullptr;
  std::atomic<bool> blocking_{false};
  std::atomic<bool> writeBlocking_{false};
  Logger log_;
  RequestLogger requestLog_;
  std::atomic<IOService*> openClient_{nullptr};
  int32_t popCursor_ = 0;
};

}  // namespace korvi::kext
