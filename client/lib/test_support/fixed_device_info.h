// Test helper: answers DeviceInfo with fixed facts while it lives, then puts back what was
// installed before.
#pragma once

#include <string>
#include <utility>

#include <korvi-daemon/mac-utils/device_info.h>

namespace korvi::testing {

class FixedDeviceInfo : public DeviceInfo {
 public:
  explicit FixedDeviceInfo(std::string osVersion, bool arm = true)
      : osVersion_(std::move(osVersion)), arm_(arm), previous_(DeviceInfo::setInstanceForTesting(this)) {}
  ~FixedDeviceInfo() override { DeviceInfo::setInstanceForTesting(previous_); }
  FixedDeviceInfo(const FixedDeviceInfo&) = delete;
  FixedDeviceInfo& operator=(const FixedDeviceInfo&) = delete;

  std::string getOsVersion() override { return osVersion_; }
  bool isArm() override { return arm_; }

 private:
  std::string osVersion_;
  bool arm_;
  DeviceInfo* previous_;
};

}  // namespace korvi::testing
