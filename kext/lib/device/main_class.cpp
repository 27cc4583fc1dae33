#include <korvi-kext/device/main_class.h>
#include <korvi-kext/platform/little_endian.h>

#include <cstring>
#include <new>

namespace korvi::kext {

com_tolvern_korvibackup_main_v2* com_tolvern_korvibackup_main_v2::create() {
  return new (std::nothrow) com_tolvern_korvibackup_main_v2();
}

bool com_tolvern_korvibackup_main_v2::init(OSDictionary* properties) {
  if (!IOService::init(properties)) return false;
  lock_ = IOLockAlloc();
  devices_ = OSArray::withCapacity(1);
  if (lock_ == nullptr || devices_ == nullptr || !log_.init() || !requestLog_.init()) return false;
  nextDeviceId_ = 1;
  blocking_ = false;
  openClient_ = nullptr;
  popCursor_ = 0;
  return true;
}

void com_tolvern_korvibackup_main_v2::free() {
  if (devices_ != nullptr) devices_->release();
  devices_ = nullptr;
  if (lock_ != nullptr) IOLockFree(lock_);
  lock_ = nullptr;
  IOService::free();
}

bool com_tolvern_korvibackup_main_v2::start(IOService* provider) {
  if (!IOService::start(provider)) return false;
  registerService();
  return true;
}

void com_tolvern_korvibackup_main_v2::stop(IOService* provider) {
  for (;;) {
    com_tolvern_korvibackup_blockdevice_v2* first = nullptr;
    {
      IOLockHolder hold(lock_);
      if (devices_->getCount() == 0) break;
      first = dynamic_cast<com_tolvern_korvibackup_blockdevice_v2*>(devices_->getObject(0));
      first->retain();
    }
    OSReleaser<com_tolvern_korvibackup_blockdevice_v2> keep(first);
    if (!removeDevice(first->getDeviceId())) {
      // A disk that refuses to terminate still leaves with the service, or stopping would never end.
      IOLockHolder hold(lock_);
      for (uint32_t i = 0; i < devices_->getCount(); ++i) {
        if (devices_->getObject(i) == first) {
          devices_->removeObject(i);
          break;
        }
      }
    }
  }
  IOService::stop(provider);
}

bool com_tolvern_korvibackup_main_v2::open(IOService* forClient, uint32_t options, void* argument) {
  IOService* none = nullptr;
  openClient_.compare_exchange_strong(none, forClient);
  return IOService::open(forClient, options, argument);
}

void com_tolvern_korvibackup_main_v2::close(IOService* forClient, uint32_t options) {
  openClient_ = nullptr;
  IOService::close(forClient, options);
}

IOService* com_tolvern_korvibackup_main_v2::openClient() { return openClient_.load(); }

bool com_tolvern_korvibackup_main_v2::terminate(uint32_t) {
  {
    IOLockHolder hold(lock_);
    for (uint32_t i = 0; i < devices_->getCount(); ++i) {
      static_cast<com_tolvern_korvibackup_blockdevice_v2*>(devices_->getObject(i))->setRunning(false);
    }
  }
  if (IOService* client = openClient_.load()) close(client);
  return IOService::terminate(0);
}

com_tolvern_korvibackup_blockdevice_v2* com_tolvern_korvibackup_main_v2::findDeviceLocked(uint32_t deviceId,
                                                                                          uint32_t* index) {
  for (uint32_t i = 0; i < devices_->getCount(); ++i) {
    auto* device = static_cast<com_tolvern_korvibackup_blockdevice_v2*>(devices_->getObject(i));
    if (device->getDeviceId() == deviceId) {
      if (index != nullptr) *index = i;
      return device;
    }
  }
  return nullptr;
}

com_tolvern_korvibackup_blockdevice_v2* com_tolvern_korvibackup_main_v2::copyDeviceByDeviceId(uint32_t deviceId) {
  IOLockHolder hold(lock_);
  auto* device = findDeviceLocked(deviceId);
  if (device != nullptr) device->retain();
  return device;
}

bool com_tolvern_korvibackup_main_v2::addDevice(OSString* name, uint64_t size, bool writeProtect) {
  auto* device = com_tolvern_korvibackup_blockdevice_v2::create();
  if (device == nullptr) return false;
  {
    IOLockHolder hold(lock_);
    device->setDeviceId(nextDeviceId_++);
    device->setWriteProtect(writeProtect);
  }
  if (!device->init(name, size, nullptr) || !device->attach(this)) {
    device->release();
    return false;
  }
  device->registerService();
  IOLockHolder hold(lock_);
  const bool listed = devices_->setObject(device);
  device->release();
  return listed;
}

bool com_tolvern_korvibackup_main_v2::removeDevice(uint32_t deviceId) {
  IOLockHolder hold(lock_);
  uint32_t index = 0;
  auto* device = findDeviceLocked(deviceId, &index);
  if (device == nullptr) return false;
  device->setRunning(false);
  if (!device->terminate(0)) return false;
  devices_->removeObject(index);
  return true;
}

int32_t com_tolvern_korvibackup_main_v2::deviceCount() {
  IOLockHolder hold(lock_);
  return static_cast<int32_t>(devices_->getCount());
}

bool com_tolvern_korvibackup_main_v2::getDeviceInfo(uint32_t index, DeviceInfoStruct* record) {
  IOLockHolder hold(lock_);
  auto* device = dynamic_cast<com_tolvern_korvibackup_blockdevice_v2*>(devices_->getObject(index));
  if (device == nullptr) return false;
  record->deviceId = device->getDeviceId();
  record->size = device->getSize();
  // Zero-terminated for the reader: a longer name is cut to the field less one byte, the rest zeroed.
  const char* name = device->getDeviceName()->getCStringNoCopy();
  const size_t length = strnlen(name, sizeof record->name - 1);
  std::memcpy(record->name, name, length);
  std::memset(record->name + length, 0, sizeof record->name - length);
  return true;
}

IOReturn com_tolvern_korvibackup_main_v2::popRequests(uint32_t* status, IOMemoryDescriptor* descriptor) {
  IOLockHolder hold(lock_);
  *status = com_tolvern_korvibackup_blockdevice_v2::kPopEmpty;
  const int32_t n = static_cast<int32_t>(devices_->getCount());
  if (n == 0) return kIOReturnSuccess;
  popCursor_ %= n;
  for (int32_t step = 0; step < n; ++step) {
    const int32_t position = (popCursor_ + step) % n;
    auto* device = static_cast<com_tolvern_korvibackup_blockdevice_v2*>(devices_->getObject(position));
    uint32_t deviceStatus = com_tolvern_korvibackup_blockdevice_v2::kPopEmpty;
    const IOReturn result = device->popRequests(&deviceStatus, descriptor);
    if (result != kIOReturnSuccess) return result;
    if (deviceStatus == com_tolvern_korvibackup_blockdevice_v2::kPopEmpty) continue;
    // A record waiting for a larger buffer keeps its device first.
    popCursor_ = deviceStatus == com_tolvern_korvibackup_blockdevice_v2::kPopBufferTooSmall ? position : position + 1;
    *status = deviceStatus;
    return kIOReturnSuccess;
  }
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_main_v2::updateReadCache(IOMemoryDescriptor* descriptor) {
  IOMemoryMap* map = descriptor != nullptr ? descriptor->map() : nullptr;
  if (map == nullptr) return kIOReturnBadArgument;
  OSReleaser<IOMemoryMap> unmap(map);
  const uint8_t* input = map->getAddress();
  const uint64_t inputLength = map->getLength();
  if (inputLength < kAnswerHeaderBytes) return kIOReturnBadArgument;
  const uint32_t deviceId = getLittleEndian32(input);
  const uint64_t offset = getLittleEndian64(input + 4);
  const uint64_t length = getLittleEndian64(input + 12);
  if (length > inputLength - kAnswerHeaderBytes) return kIOReturnBadArgument;
  KernelBuffer copy(length);
  if (!copy.valid()) return kIOReturnNoMemory;
  if (length != 0) std::memcpy(copy.data(), input + kAnswerHeaderBytes, length);
  auto* device = copyDeviceByDeviceId(deviceId);
  if (device == nullptr) return kIOReturnBadArgument;
  OSReleaser<com_tolvern_korvibackup_blockdevice_v2> keep(device);
  device->updateReadCache(offset, length, std::move(copy));
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_main_v2::setUsedBitmap(IOMemoryDescriptor* descriptor) {
  IOMemoryMap* map = descriptor != nullptr ? descriptor->map() : nullptr;
  if (map == nullptr) return kIOReturnBadArgument;
  OSReleaser<IOMemoryMap> unmap(map);
  const uint8_t* input = map->getAddress();
  const uint64_t inputLength = map->getLength();
  if (inputLength < kBitmapHeaderBytes) return kIOReturnBadArgument;
  const uint32_t deviceId = getLittleEndian32(input + kBitmapIdOffset);
  const auto bytesPerBit = static_cast<int32_t>(getLittleEndian32(input + kBitmapIdOffset + 4));
  const auto length = static_cast<int32_t>(getLittleEndian32(input + kBitmapIdOffset + 8));
  if (bytesPerBit <= 0 || length <= 0) return kIOReturnBadArgument;
  if (static_cast<uint64_t>(length) > inputLength - kBitmapHeaderBytes) return kIOReturnBadArgument;
  auto* device = copyDeviceByDeviceId(deviceId);
  if (device == nullptr) return kIOReturnBadArgument;
  OSReleaser<com_tolvern_korvibackup_blockdevice_v2> keep(device);
  const uint64_t bytesPerByte = 8 * static_cast<uint64_t>(bytesPerBit);
  const uint64_t needed = device->getSize() / bytesPerByte + (device->getSize() % bytesPerByte != 0 ? 1 : 0);
  if (static_cast<uint32_t>(needed) != static_cast<uint32_t>(length)) return kIOReturnBadArgument;
  KernelBuffer bitmap(static_cast<size_t>(length));
  if (!bitmap.valid()) return kIOReturnNoMemory;
  std::memcpy(bitmap.data(), input + kBitmapHeaderBytes, static_cast<size_t>(length));
  device->setUsedBitmap(bytesPerBit, length, std::move(bitmap));
  return kIOReturnSuccess;
}

void com_tolvern_korvibackup_main_v2::setAllZeroSkip(uint32_t deviceId, bool flag) {
  if (auto* device = copyDeviceByDeviceId(deviceId)) {
    device->setAllZeroSkip(flag);
    device->release();
  }
}

void com_tolvern_korvibackup_main_v2::setDeviceDummy(uint32_t deviceId) {
  if (auto* device = copyDeviceByDeviceId(deviceId)) {
    device->setDummy();
    device->release();
  }
}

IOReturn com_tolvern_korvibackup_main_v2::getLog(IOMemoryDescriptor* descriptor) {
  const IOReturn prepared = descriptor->prepare();
  if (prepared != kIOReturnSuccess) return prepared;
  log_.getLog(descriptor);
  descriptor->complete();
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_main_v2::getRequestLog(IOMemoryDescriptor* descriptor) {
  const IOReturn prepared = descriptor->prepare();
  if (prepared != kIOReturnSuccess) return prepared;
  requestLog_.getLog(descriptor);
  descriptor->complete();
  return kIOReturnSuccess;
}

}  // namespace korvi::kext
