// Optional features that agent and server negotiate when the agent connects.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvkit {

enum class CapabilityType : int { Compaction = 0, SuspendResume = 1 };

extern const std::map<CapabilityType, std::string> capability_type_to_string_map;
extern const std::vector<std::string> default_enabled_capability_vector;

struct CapabilitiesCheckInfo {
  // What this agent can do.
  std::vector<std::string> agentCapabilities;
  // What this agent requires of the server.
  std::vector<std::string> requiredServerCapabilities;
};

class CapabilitiesConfig {
 public:
  static CapabilitiesCheckInfo GetCapabilitiesCheckInfo();
  static std::vector<std::string> GetDefaultEnabledCapabilities();
  // Test hook: adds a capability to what the agent announces.
  static void _TestAddAgentCapability(const std::string& capability);

 private:
  static CapabilitiesCheckInfo _CapabilitiesCheckInfo;
};

class CapabilitiesUtil {
 public:
  static std::string GetCompactCapabilityString();
  static std::string GetSuspendResumeCapabilityString();
  static bool IsCompactEnabled(const std::set<std::string>& capabilities);
  static bool IsSuspendResumeEnabled(const std::set<std::string>& capabilities);
};

}  // namespace tolvkit
