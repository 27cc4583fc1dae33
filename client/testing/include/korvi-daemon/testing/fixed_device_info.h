// Test helper: answers DeviceInfo with fixed facts while it lives, then puts back what was
// installed before.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/mac-utils/device_info.h>

namespace korvi::testing {

class FixedDeviceInfo : public DeviceInfo {
 public:
  explicit FixedDeviceInfo(std::string osVersion, bool arm = true, std::string distro = "macOS")
      : osVersion_(std::move(osVersion)), distro_(std::move(distro)), arm_(arm), previous_(DeviceInfo::install(this)) {}
  ~FixedDeviceInfo() override { DeviceInfo::install(previous_); }
  FixedDeviceInfo(const FixedDeviceInfo&) = delete;
  FixedDeviceInfo& operator=(const FixedDeviceInfo&) = delete;

  std::string getUuid() const override { return ""; }
  std::vector<std::string> getMAC() const override { return {}; }
  std::string getOsVersion() const override { return osVersion_; }
  std::string getOsDistro() const override { return distro_; }
  bool isArm() const override { return arm_; }
  std::string getRootVolumeUuid() const override { return ""; }

 private:
  std::string osVersion_;
  std::string distro_;
  bool arm_;
  const DeviceInfo* previous_;
};

}  // namespace korvi::testing
