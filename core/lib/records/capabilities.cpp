#include <tolvkit/records/capabilities.h>

#include <mutex>

namespace tolvkit {

namespace {
// Guards the agent record against the test hook.
std::mutex& checkInfoMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

// Defined in this order so the agent record can be built from the map at load time.
const std::map<CapabilityType, std::string> capability_type_to_string_map = {
    {CapabilityType::Compaction, "cap_compact"},
    {CapabilityType::SuspendResume, "cap_suspend_resume"},
};

const std::vector<std::string> default_enabled_capability_vector = {
    capability_type_to_string_map.at(CapabilityType::Compaction),
    capability_type_to_string_map.at(CapabilityType::SuspendResume),
};

CapabilitiesCheckInfo CapabilitiesConfig::_CapabilitiesCheckInfo = {
    {capability_type_to_string_map.at(CapabilityType::Compaction),
     capability_type_to_string_map.at(CapabilityType::SuspendResume)},
    {},
};

CapabilitiesCheckInfo CapabilitiesConfig::GetCapabilitiesCheckInfo() {
  std::lock_guard<std::mutex> lock(checkInfoMutex());
  return _CapabilitiesCheckInfo;
}

std::vector<std::string> CapabilitiesConfig::GetDefaultEnabledCapabilities() {
  return default_enabled_capability_vector;
}

void CapabilitiesConfig::_TestAddAgentCapability(const std::string& capability) {
  std::lock_guard<std::mutex> lock(checkInfoMutex());
  _CapabilitiesCheckInfo.agentCapabilities.push_back(capability);
}

std::string CapabilitiesUtil::GetCompactCapabilityString() {
  return capability_type_to_string_map.at(CapabilityType::Compaction);
}

std::string CapabilitiesUtil::GetSuspendResumeCapabilityString() {
  return capability_type_to_string_map.at(CapabilityType::SuspendResume);
}

bool CapabilitiesUtil::IsCompactEnabled(const std::set<std::string>& capabilities) {
  return capabilities.count(GetCompactCapabilityString()) != 0;
}

bool CapabilitiesUtil::IsSuspendResumeEnabled(const std::set<std::string>& capabilities) {
  return capabilities.count(GetSuspendResumeCapabilityString()) != 0;
}

}  // namespace tolvkit
