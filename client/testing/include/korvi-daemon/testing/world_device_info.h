// Test helper: the daemon's own DeviceInfo, installed while it lives in place of the process-wide
// one, then put back. Its initialize reads the facts from the macOS stand-in world in use, as the
// daemon's start-up does, so a test sets the world's `system` facts and calls initialize.
#pragma once

#include <korvi-daemon/mac-utils/device_info.h>

namespace korvi::testing {

class WorldDeviceInfo : public DeviceInfo {
 public:
  WorldDeviceInfo() : previous_(DeviceInfo::install(this)) {}
  ~WorldDeviceInfo() override { DeviceInfo::install(previous_); }
  WorldDeviceInfo(const WorldDeviceInfo&) = delete;
  WorldDeviceInfo& operator=(const WorldDeviceInfo&) = delete;

 private:
  DeviceInfo* previous_;
};

}  // namespace korvi::testing
