#include <korvi-daemon/mac-utils/device_info.h>

#include <atomic>

namespace {
std::atomic<const DeviceInfo*> installedDeviceInfo{nullptr};
}  // namespace

DeviceInfo::~DeviceInfo() = default;

const DeviceInfo* DeviceInfo::getInstance() { return installedDeviceInfo.load(std::memory_order_acquire); }

const DeviceInfo* DeviceInfo::install(const DeviceInfo* info) {
  return installedDeviceInfo.exchange(info, std::memory_order_acq_rel);
}
