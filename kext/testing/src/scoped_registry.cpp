#include <korvi-kext/testing/scoped_registry.h>

#include <stdexcept>

namespace korvi::kext::testing {

ScopedRegistry::ScopedRegistry() : registry_(com_tolvern_korvibackup_main_v2::create()) {
  if (registry_ == nullptr || !registry_->init() || !registry_->start(nullptr)) {
    throw std::runtime_error("the registry service did not start");
  }
}

ScopedRegistry::~ScopedRegistry() {
  registry_->terminate();
  registry_->release();
}

DeviceRef ScopedRegistry::add(const char* name, uint64_t size, bool writeProtect) {
  OSString* text = OSString::withCString(name);
  const bool added = registry_->addDevice(text, size, writeProtect);
  if (text != nullptr) text->release();
  if (!added) return DeviceRef();
  const int32_t count = registry_->deviceCount();
  DeviceInfoStruct info{};
  if (count == 0 || !registry_->getDeviceInfo(static_cast<uint32_t>(count - 1), &info)) return DeviceRef();
  return device(info.deviceId);
}

}  // namespace korvi::kext::testing
