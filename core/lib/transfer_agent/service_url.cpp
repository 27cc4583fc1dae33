#include <tolvkit/transfer_agent/service_url.h>

#include <optional>

#include <tolvkit/config/config.h>
#include <tolvkit/config/process_env.h>
#include <tolvkit/env/env.h>

namespace tolvkit {

namespace {

// An empty environment value counts as unset, so a caller that clears a variable by
// setting it empty still reaches the configuration file.
std::string chooseUrl(const char* envName, const char* configKey, const char* fallback) {
  const std::optional<std::string> value = getProcessEnv(envName);
  if (value && !value->empty()) return *value;
  const Path configPath = getConfigPath();
  if (configPath.exists()) {
    Config config(configPath.posix_str());
    const std::string configured = config[configKey];
    if (!configured.empty()) return configured;
  }
  return fallback;
}

}  // namespace

std::string getKorviServiceUrl() { return chooseUrl("KORVISERVICE_URL", "pellvault_url", KORVI_SERVICE_DEFAULT_URL); }

std::string getKorviKeyServiceUrl() {
  return chooseUrl("KORVI_KEY_SERVICE_URL", "korvi_key_service_url", KORVI_KEY_SERVICE_DEFAULT_URL);
}

std::string getKorviNotifyAddress() { return chooseUrl("KORVI_NOTIFY_ADDRESS", "korvi_notify_address", ""); }

}  // namespace tolvkit
