#include <korvi-daemon/service/device_similarity.h>

#include <unordered_set>

#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/property_list.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/log/log.h>

namespace Similarity {

void Calculator::addComponent(const std::shared_ptr<Component>& component, double weight) {
  weightedSum_ += component->getFingerprint() * weight;
  weights_ += weight;
}

bool Calculator::isSimiliar(double threshold) const { return weights_ > 0 && weightedSum_ / weights_ > threshold; }

}  // namespace Similarity

namespace {

constexpr double kSerialWeight = 0.5;
constexpr double kMacWeight = 0.25;
constexpr double kRootVolumeWeight = 0.25;
constexpr double kSameMacThreshold = 0.5;

std::string listText(const std::vector<std::string>& values) {
  if (values.empty()) return "{ }";
  std::string text = "{ ";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + values[i];
  return text + " }";
}

bool isMacReadError(const std::vector<std::string>& macs) { return macs == std::vector<std::string>{kMacReadError}; }

}  // namespace

IdenticalComponent::IdenticalComponent(std::string stored, std::string current)
    : stored_(std::move(stored)), current_(std::move(current)) {}

double IdenticalComponent::getFingerprint() const {
  if (stored_ == current_) {
    TOLV_LOG_INFO("found identical '%s'", current_.c_str());
    return 1.0;
  }
  TOLV_LOG_WARN("'%s' and '%s' are not identical", stored_.c_str(), current_.c_str());
  return 0.0;
}

IntersectionComponent::IntersectionComponent(std::vector<std::string> stored, std::vector<std::string> current)
    : stored_(std::move(stored)), current_(std::move(current)) {}

double IntersectionComponent::getFingerprint() const {
  if (stored_.empty() && current_.empty()) {
    TOLV_LOG_INFO("Both vectors are empty, treat as intersected");
    return 1.0;
  }
  TOLV_LOG_INFO("IntersectionComponent comparing between '%s' and '%s'", listText(stored_).c_str(),
                listText(current_).c_str());
  const std::unordered_set<std::string> stored(stored_.begin(), stored_.end());
  for (const std::string& value : current_) {
    if (stored.count(value) != 0) {
      TOLV_LOG_INFO("Found '%s' in both vector", value.c_str());
      return 1.0;
    }
  }
  TOLV_LOG_WARN("No intersection found");
  return 0.0;
}

namespace {

// "" when the root's information cannot be read: the comparison then leaves the root volume out.
std::string rootVolumeUuid() {
  CmdRunner runner;
  PropertyList info;
  const std::string line = "diskutil info -plist /";
  if (runner.executeAndGetPropertyList(Command::shell(line, {}, line), info, 1, 0, true) != 0) {
    TOLV_LOG_ERROR("Fail to get root directory info.");
    return "";
  }
  return info["VolumeUUID"].asString();
}

}  // namespace

void DeviceSimilarityChecker::checkSimilarity(bool& changed) {
  changed = false;
  Device stored;
  const int found = SystemDB::getDeviceInfo(stored);
  if (found == -1) {
    TOLV_LOG_ERROR("Failed to select system table");
    return;
  }
  Device current = stored;
  const DeviceInfo* device = DeviceInfo::getInstance();
  current.mac_address = device->getMAC();
  current.bios_uuid = device->getUuid();
  current.disk_uuid = rootVolumeUuid();
  if (found == -2) {
    SystemDB::addDeviceInfo(current);
    return;
  }

  Similarity::Calculator calculator;
  calculator.addComponent(std::make_shared<IdenticalComponent>(stored.bios_uuid, current.bios_uuid), kSerialWeight);
  if (!isMacReadError(stored.mac_address) && !isMacReadError(current.mac_address)) {
    calculator.addComponent(std::make_shared<IntersectionComponent>(stored.mac_address, current.mac_address),
                            kMacWeight);
  }
  if (!stored.disk_uuid.empty() && !current.disk_uuid.empty()) {
    calculator.addComponent(std::make_shared<IdenticalComponent>(stored.disk_uuid, current.disk_uuid),
                            kRootVolumeWeight);
  }
  SystemDB::updateDeviceInfo(current);
  if (calculator.isSimiliar(kSameMacThreshold)) {
    TOLV_LOG_INFO("Hardware info matches previous state");
    return;
  }
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  if (SystemDB::getConnection(connection, proxy) == -2) {
    TOLV_LOG_INFO("Found hardware info changed, but no connection exists");
    return;
  }
  TOLV_LOG_INFO("Found hardware info changed, clean local connection");
  changed = true;
}
