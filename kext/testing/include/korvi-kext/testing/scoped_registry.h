// A started registry service for one test, terminated and released at the end of the scope; devices() answers
// a listed disk with a reference the caller releases (DeviceRef does).
#pragma once

#include <korvi-kext/device/main_class.h>

#include <cstdint>

namespace korvi::kext::testing {

class DeviceRef {
 public:
  explicit DeviceRef(com_tolvern_korvibackup_blockdevice_v2* device = nullptr) : device_(device) {}
  DeviceRef(DeviceRef&& other) noexcept : device_(other.device_) { other.device_ = nullptr; }
  DeviceRef& operator=(DeviceRef&&) = delete;
  DeviceRef(const DeviceRef&) = delete;
  ~DeviceRef() {
    if (device_ != nullptr) device_->release();
  }
  com_tolvern_korvibackup_blockdevice_v2* operator->() const { return device_; }
  com_tolvern_korvibackup_blockdevice_v2* get() const { return device_; }
  explicit operator bool() const { return device_ != nullptr; }

 private:
  com_tolvern_korvibackup_blockdevice_v2* device_;
};

class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

  com_tolvern_korvibackup_main_v2* operator->() const { return registry_; }
  com_tolvern_korvibackup_main_v2* get() const { return registry_; }

  // Adds a disk and answers it (held), or an empty reference when adding failed.
  DeviceRef add(const char* name, uint64_t size, bool writeProtect = false);
  DeviceRef device(uint32_t deviceId) const { return DeviceRef(registry_->copyDeviceByDeviceId(deviceId)); }

 private:
  com_tolvern_korvibackup_main_v2* registry_;
};

}  // namespace korvi::kext::testing
