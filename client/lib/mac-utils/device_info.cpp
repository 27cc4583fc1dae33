#include <korvi-daemon/mac-utils/device_info.h>

#include <atomic>
#include <optional>
#include <utility>

#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/platform/machine_facts.h>

namespace {
std::atomic<const DeviceInfo*> installedDeviceInfo{nullptr};

class ThisMachine : public DeviceInfo {
 public:
  ThisMachine(Platform::MachineFacts facts, std::vector<std::string> macs)
      : facts_(std::move(facts)), macs_(std::move(macs)) {}

  std::string getUuid() const override { return facts_.serial; }
  std::vector<std::string> getMAC() const override { return macs_; }
  std::string getOsVersion() const override { return facts_.osVersion; }
  std::string getOsDistro() const override { return facts_.osDistro; }
  bool isArm() const override { return facts_.arm; }
  std::string getRootVolumeUuid() const override { return facts_.rootVolumeUuid; }

 private:
  Platform::MachineFacts facts_;
  std::vector<std::string> macs_;
};

}  // namespace

DeviceInfo::~DeviceInfo() = default;

const DeviceInfo* DeviceInfo::getInstance() { return installedDeviceInfo.load(std::memory_order_acquire); }

const DeviceInfo* DeviceInfo::install(const DeviceInfo* info) {
  return installedDeviceInfo.exchange(info, std::memory_order_acq_rel);
}

std::unique_ptr<DeviceInfo> readThisMachine() {
  std::optional<Platform::MachineFacts> facts = Platform::readMachineFacts();
  if (!facts) return nullptr;
  return std::make_unique<ThisMachine>(std::move(*facts), network::getMAC());
}
