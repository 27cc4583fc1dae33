#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/userclient/user_client.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace korvi::kext {
namespace {

using Client = com_tolvern_korvibackup_userclient_v2;
constexpr uint32_t kVar = kIOUCVariableStructureSize;

Client* self(OSObject* target) { return static_cast<Client*>(target); }
uint32_t scalar0(const IOExternalMethodArguments* a) { return static_cast<uint32_t>(a->scalarInput[0]); }

IOReturn gOpenCall(OSObject* t, void*, IOExternalMethodArguments*) { return self(t)->openCall(); }
IOReturn gCloseCall(OSObject* t, void*, IOExternalMethodArguments*) { return self(t)->closeCall(); }
IOReturn gGetCount(OSObject* t, void*, IOExternalMethodArguments* a) { return self(t)->getCount(&a->scalarOutput[0]); }
IOReturn gGetDeviceInfo(OSObject* t, void*, IOExternalMethodArguments* a) {
  return self(t)->getDeviceInfo(scalar0(a), static_cast<uint8_t*>(a->structureOutput));
}
IOReturn gRemove(OSObject* t, void*, IOExternalMethodArguments* a) { return self(t)->remove(scalar0(a)); }
IOReturn gAdd(OSObject* t, void*, IOExternalMethodArguments* a) {
  return self(t)->add(static_cast<const uint8_t*>(a->structureInput), &a->scalarOutput[0]);
}
IOReturn gTest(OSObject* t, void*, IOExternalMethodArguments*) { return self(t)->test(); }
// A variable structure that came inline has no descriptor; it is refused rather than used.
IOReturn gGetLog(OSObject* t, void*, IOExternalMethodArguments* a) {
  if (a->structureOutputDescriptor == nullptr) return kIOReturnBadArgument;
  return self(t)->getLog(a->structureOutputDescriptor);
}
IOReturn gGetRequestLog(OSObject* t, void*, IOExternalMethodArguments* a) {
  if (a->structureOutputDescriptor == nullptr) return kIOReturnBadArgument;
  return self(t)->getRequestLog(a->structureOutputDescriptor);
}
IOReturn gGetVersion(OSObject* t, void*, IOExternalMethodArguments* a) {
  return self(t)->getVersion(static_cast<uint8_t*>(a->structureOutput));
}
IOReturn gSetBlocking(OSObject* t, void*, IOExternalMethodArguments*) { return self(t)->setBlocking(); }
IOReturn gGetBlocking(OSObject* t, void*, IOExternalMethodArguments* a) {
  return self(t)->getBlocking(&a->scalarOutput[0]);
}
IOReturn gPopRequests(OSObject* t, void*, IOExternalMethodArguments* a) {
  if (a->structureOutputDescriptor == nullptr) return kIOReturnBadArgument;
  return self(t)->popRequests(&a->scalarOutput[0], a->structureOutputDescriptor);
}
IOReturn gUpdateReadCache(OSObject* t, void*, IOExternalMethodArguments* a) {
  if (a->structureInputDescriptor == nullptr) return kIOReturnBadArgument;
  return self(t)->updateReadCache(a->structureInputDescriptor);
}
IOReturn gSetAllZeroSkip(OSObject* t, void*, IOExternalMethodArguments* a) {
  return self(t)->setAllZeroSkip(static_cast<const uint8_t*>(a->structureInput));
}
IOReturn gSetDeviceDummy(OSObject* t, void*, IOExternalMethodArguments* a) {
  return self(t)->setDeviceDummy(scalar0(a));
}
IOReturn gSetUsedBitmap(OSObject* t, void*, IOExternalMethodArguments* a) {
  if (a->structureInputDescriptor == nullptr) return kIOReturnBadArgument;
  return self(t)->setUsedBitmap(a->structureInputDescriptor);
}
IOReturn gSetWriteBlocking(OSObject* t, void*, IOExternalMethodArguments*) { return self(t)->setWriteBlocking(); }
IOReturn gGetWriteBlocking(OSObject* t, void*, IOExternalMethodArguments* a) {
  return self(t)->getWriteBlocking(&a->scalarOutput[0]);
}

}  // namespace

const IOExternalMethodDispatch com_tolvern_korvibackup_userclient_v2::gMethods[kSelectorCount] = {
    {gOpenCall, 0, 0, 0, 0},
    {gCloseCall, 0, 0, 0, 0},
    {gGetCount, 0, 0, 1, 0},
    {gGetDeviceInfo, 1, 0, 0, sizeof(DeviceInfoStruct)},
    {gRemove, 1, 0, 0, 0},
    {gAdd, 0, kRegisterStructBytes, 1, 0},
    {gTest, 0, 0, 0, 0},
    {gGetLog, 0, 0, 0, kVar},
    {gGetRequestLog, 0, 0, 0, kVar},
    {gGetVersion, 0, 0, 0, kInfoVersionStructBytes},
    {gSetBlocking, 0, 0, 0, 0},
    {gGetBlocking, 0, 0, 1, 0},
    {gPopRequests, 0, 0, 1, kVar},
    {gUpdateReadCache, 0, kVar, 0, 0},
    {gSetAllZeroSkip, 0, kSetAllZeroSkipBytes, 0, 0},
    {gSetDeviceDummy, 1, 0, 0, 0},
    {gSetUsedBitmap, 0, kVar, 0, 0},
    {gSetWriteBlocking, 0, 0, 0, 0},
    {gGetWriteBlocking, 0, 0, 1, 0},
    {nullptr, 0, 0, 0, 0},
};

com_tolvern_korvibackup_userclient_v2* com_tolvern_korvibackup_userclient_v2::create() {
  return new (std::nothrow) com_tolvern_korvibackup_userclient_v2();
}

bool com_tolvern_korvibackup_userclient_v2::initWithTask(task_t owningTask, void* securityID, uint32_t type,
                                                         OSDictionary* properties) {
  provider_ = nullptr;
  // The connection reads disk contents, answers reads and removes disks: no one but root may hold it.
  if (clientHasPrivilege(const_cast<KernelTask*>(owningTask), kIOClientPrivilegeAdministrator) != kIOReturnSuccess) {
    return false;
  }
  return IOUserClient::initWithTask(owningTask, securityID, type, properties);
}

bool com_tolvern_korvibackup_userclient_v2::start(IOService* provider) {
  provider_ = nullptr;
  if (!IOUserClient::start(provider)) return false;
  auto* registry = dynamic_cast<com_tolvern_korvibackup_main_v2*>(provider);
  provider_ = registry;
  return registry != nullptr;
}

void com_tolvern_korvibackup_userclient_v2::stop(IOService* provider) { IOUserClient::stop(provider); }

IOReturn com_tolvern_korvibackup_userclient_v2::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                                               IOExternalMethodDispatch* dispatch, OSObject* target,
                                                               void* reference) {
  if (selector < kSelectorCount) {
    dispatch = const_cast<IOExternalMethodDispatch*>(&gMethods[selector]);
    if (target == nullptr) target = this;
  }
  return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
}

IOReturn com_tolvern_korvibackup_userclient_v2::clientClose() {
  closeCall();
  terminate(0);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::clientDied() {
  closeCall();
  return IOUserClient::clientDied();
}

IOReturn com_tolvern_korvibackup_userclient_v2::check(bool mustBeOpen,
                                                      com_tolvern_korvibackup_main_v2** provider) const {
  *provider = provider_.load();
  if (*provider == nullptr) return kIOReturnNotAttached;
  if (mustBeOpen && !(*provider)->isOpen(this)) return kIOReturnNotOpen;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::openCall() {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  return registry->open(this, 0) ? kIOReturnSuccess : kIOReturnExclusiveAccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::closeCall() {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  if (registry->isOpen(this)) registry->close(this, 0);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::getCount(uint64_t* count) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(true, &registry)) return refused;
  *count = static_cast<uint64_t>(static_cast<int64_t>(registry->deviceCount()));
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::getDeviceInfo(uint32_t index, uint8_t* record) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(true, &registry)) return refused;
  // Starting from the caller's bytes keeps the padding as the caller left it.
  DeviceInfoStruct info;
  std::memcpy(&info, record, sizeof info);
  if (!registry->getDeviceInfo(index, &info)) return kIOReturnSuccess;
  putLittleEndian32(record, info.deviceId);
  putLittleEndian64(record + 8, info.size);
  std::memcpy(record + 16, info.name, sizeof info.name);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::remove(uint32_t deviceId) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(true, &registry)) return refused;
  return registry->removeDevice(deviceId) ? kIOReturnSuccess : kIOReturnNotFound;
}

IOReturn com_tolvern_korvibackup_userclient_v2::add(const uint8_t* record, uint64_t* count) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(true, &registry)) return refused;
  // The name ends at its NUL or at byte 95 whatever the caller sent, so nothing past the record is read.
  char name[kRegisterSizeOffset];
  const size_t length = strnlen(reinterpret_cast<const char*>(record), sizeof name - 1);
  std::memcpy(name, record, length);
  name[length] = '\0';
  OSString* text = OSString::withCString(name);
  const bool added = text != nullptr && registry->addDevice(text, getLittleEndian64(record + kRegisterSizeOffset),
                                                            record[kRegisterWriteProtectOffset] != 0);
  if (text != nullptr) text->release();
  *count = static_cast<uint64_t>(static_cast<int64_t>(registry->deviceCount()));
  return added ? kIOReturnSuccess : kIOReturnNoMemory;
}

IOReturn com_tolvern_korvibackup_userclient_v2::test() {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  registry->test();
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::getLog(IOMemoryDescriptor* descriptor) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  registry->getLog(descriptor);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::getRequestLog(IOMemoryDescriptor* descriptor) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  registry->getRequestLog(descriptor);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::getVersion(uint8_t* record) {
  std::memset(record, 0, kInfoVersionStructBytes);
  std::memcpy(record, kInterfaceVersion, std::strlen(kInterfaceVersion));
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::setBlocking() {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  registry->setBlocking();
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::getBlocking(uint64_t* flag) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  *flag = registry->getBlocking() ? 1 : 0;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::setWriteBlocking() {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  registry->setWriteBlocking();
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::getWriteBlocking(uint64_t* flag) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  *flag = registry->getWriteBlocking() ? 1 : 0;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::popRequests(uint64_t* status, IOMemoryDescriptor* descriptor) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  uint32_t popped = 0;
  registry->popRequests(&popped, descriptor);
  *status = popped;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::updateReadCache(IOMemoryDescriptor* descriptor) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  return registry->updateReadCache(descriptor);
}

IOReturn com_tolvern_korvibackup_userclient_v2::setAllZeroSkip(const uint8_t* record) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  registry->setAllZeroSkip(getLittleEndian32(record), record[4] != 0);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::setDeviceDummy(uint32_t deviceId) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(true, &registry)) return refused;
  registry->setDeviceDummy(deviceId);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_userclient_v2::setUsedBitmap(IOMemoryDescriptor* descriptor) {
  com_tolvern_korvibackup_main_v2* registry;
  if (IOReturn refused = check(false, &registry)) return refused;
  return registry->setUsedBitmap(descriptor);
}

}  // namespace korvi::kext
