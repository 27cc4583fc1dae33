#include <korvi-daemon/mac-utils/device_info.h>

#include <atomic>

#include "device_info_impl.h"

namespace {
std::atomic<DeviceInfo*> installedDeviceInfo{nullptr};
}  // namespace

DeviceInfo::DeviceInfo() : impl_(std::make_unique<DeviceInfoImpl>()) {}
DeviceInfo::~DeviceInfo() = default;

int DeviceInfo::initialize() { return impl_->initialize(); }
std::string DeviceInfo::getOsVersion() const { return impl_->getOsVersion(); }
std::string DeviceInfo::getMacOsVersion() const { return impl_->getMacOsVersion(); }
std::string DeviceInfo::getOsDistro() const { return impl_->getOsDistro(); }
std::string DeviceInfo::getOsArch() const { return impl_->getOsArch(); }
bool DeviceInfo::isArm() const { return impl_->isArm(); }
std::string DeviceInfo::getHwModel() const { return impl_->getHwModel(); }
int32_t DeviceInfo::getCpuNumber() const { return impl_->getCpuNumber(); }
int32_t DeviceInfo::getMemorySize() const { return impl_->getMemorySize(); }
std::string DeviceInfo::getUuid() const { return impl_->getUuid(); }
std::vector<std::string> DeviceInfo::getMAC() const { return impl_->getMAC(); }

DeviceInfo* DeviceInfo::getInstance() {
  if (DeviceInfo* installed = installedDeviceInfo.load(std::memory_order_acquire)) return installed;
  static DeviceInfo instance;
  return &instance;
}

DeviceInfo* DeviceInfo::install(DeviceInfo* info) {
  return installedDeviceInfo.exchange(info, std::memory_order_acq_rel);
}
