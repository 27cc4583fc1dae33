// Test helper: answers DeviceInfo with fixed facts while it lives, then puts back what was
// installed before. Its initialize reads nothing: the facts are given.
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

  int initialize() override { return 0; }
  std::string getUuid() const override { return ""; }
  std::vector<std::string> getMAC() const override { return {}; }
  std::string getOsVersion() const override { return osVersion_; }
  std::string getOsDistro() const override { return distro_; }
  bool isArm() const override { return arm_; }

 private:
  std::string osVersion_;
  std::string distro_;
  bool arm_;
  DeviceInfo* previous_;
};

}  // namespace korvi::testing
