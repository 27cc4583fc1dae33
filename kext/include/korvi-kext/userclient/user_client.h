// The connection through which the daemon drives the registry service: 20 selectors checked against one table
// (gMethods) by the base dispatch, each forwarded to one method. Only a task with the administrator privilege
// (root) is admitted; any other is refused at initWithTask, before any method can run. Every method but
// getVersion answers kIOReturnNotAttached until start has linked the registry service; the methods marked
// "open" below answer kIOReturnNotOpen to a client that has not opened the service. A variable structure must
// come as a memory descriptor; one sent inline is refused with kIOReturnBadArgument.
//
// Thread-safe: any number of threads may call at once; the registry and its disks serialise. The user client
// holds no reference on its provider beyond the attachment the caller made.
#pragma once

#include <korvi-kext/device/main_class.h>
#include <korvi-kext/platform/io_user_client.h>

#include <atomic>
#include <cstdint>

namespace korvi::kext {

// Selectors of the user client, as the daemon calls them.
enum UserClientSelector : uint32_t {
  kSelectorOpen = 0,
  kSelectorClose = 1,
  kSelectorGetCount = 2,
  kSelectorGetDeviceInfo = 3,
  kSelectorRemove = 4,
  kSelectorAdd = 5,
  kSelectorTest = 6,
  kSelectorGetLog = 7,
  kSelectorGetRequestLog = 8,
  kSelectorGetVersion = 9,
  kSelectorSetBlocking = 10,
  kSelectorGetBlocking = 11,
  kSelectorPopRequests = 12,
  kSelectorUpdateReadCache = 13,
  kSelectorSetAllZeroSkip = 14,
  kSelectorSetDeviceDummy = 15,
  kSelectorSetUsedBitmap = 16,
  kSelectorSetWriteBlocking = 17,
  kSelectorGetWriteBlocking = 18,
  kSelectorCount = 20,
};

// Fixed records of the interface: a disk to add (name, NUL-terminated within 96 bytes; u64 size at 96; u8
// write-protect flag at 104), the version answer and the all-zero-skip switch (i32 id, u8 flag at 4).
inline constexpr uint32_t kRegisterStructBytes = 112;
inline constexpr uint32_t kRegisterSizeOffset = 96;
inline constexpr uint32_t kRegisterWriteProtectOffset = 104;
inline constexpr uint32_t kInfoVersionStructBytes = 96;
inline constexpr uint32_t kSetAllZeroSkipBytes = 8;
inline constexpr const char* kInterfaceVersion = "1.7";
// A structure of more than this many bytes crosses as a memory descriptor.
inline constexpr uint32_t kInlineStructureLimit = 4096;

class com_tolvern_korvibackup_userclient_v2 : public IOUserClient {
 public:
  static const IOExternalMethodDispatch gMethods[kSelectorCount];

  // A new user client with one reference, not yet initialised; nullptr when memory runs out.
  static com_tolvern_korvibackup_userclient_v2* create();

  // False for a task that is not root.
  bool initWithTask(task_t owningTask, void* securityID, uint32_t type, OSDictionary* properties) override;
  // Succeeds only on the registry service.
  bool start(IOService* provider) override;
  void stop(IOService* provider) override;
  IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                          IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                          void* reference = nullptr) override;
  // Closes the service for this client and terminates the connection; devices stay.
  IOReturn clientClose() override;
  IOReturn clientDied() override;

  virtual IOReturn openCall();
  virtual IOReturn closeCall();
  virtual IOReturn getCount(uint64_t* count);                       // open
  virtual IOReturn getDeviceInfo(uint32_t index, uint8_t* record);  // open; 112 bytes
  virtual IOReturn remove(uint32_t deviceId);                       // open
  virtual IOReturn add(const uint8_t* record, uint64_t* count);     // open; 112 bytes
  virtual IOReturn test();
  virtual IOReturn getLog(IOMemoryDescriptor* descriptor);
  virtual IOReturn getRequestLog(IOMemoryDescriptor* descriptor);
  virtual IOReturn getVersion(uint8_t* record);  // 96 bytes
  virtual IOReturn setBlocking();
  virtual IOReturn getBlocking(uint64_t* flag);
  virtual IOReturn setWriteBlocking();
  virtual IOReturn getWriteBlocking(uint64_t* flag);
  virtual IOReturn popRequests(uint64_t* status, IOMemoryDescriptor* descriptor);
  virtual IOReturn updateReadCache(IOMemoryDescriptor* descriptor);
  virtual IOReturn setAllZeroSkip(const uint8_t* record);  // 8 bytes
  virtual IOReturn setDeviceDummy(uint32_t deviceId);      // open
  virtual IOReturn setUsedBitmap(IOMemoryDescriptor* descriptor);

 protected:
  com_tolvern_korvibackup_userclient_v2() = default;

 private:
  // The registry service when linked and, with `mustBeOpen`, opened by this client; else the refusal.
  IOReturn check(bool mustBeOpen, com_tolvern_korvibackup_main_v2** provider) const;

  std::atomic<com_tolvern_korvibackup_main_v2*> provider_{nullptr};
};

}  // namespace korvi::kext
