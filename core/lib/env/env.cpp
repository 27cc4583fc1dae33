/*
 * Turns named settings into typed values: paths, flags, service versions, service URLs and parts
 * of the pod's host name. Each read goes through envValue to getProcessEnv at the time of the call
 * and nothing is cached, so a changed setting shows at once. Writes go to the process's own
 * settings, which getProcessEnv looks up before the inherited environment. An empty value is
 * treated like an unset one; depending on the setting, that gives a default, a default with an
 * error logged, or an exception.
 */
#include <tolvkit/env/env.h>

#include <charconv>
#include <vector>

#include <tolvkit/config/process_env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

namespace {

// The variable's value, or empty when unset.
std::string envValue(const char* name) { return getProcessEnv(name).value_or(std::string()); }

// The fallback also covers a variable that is set but empty, so callers cannot tell the two apart.
std::string envOr(const char* name, const char* fallback) {
  std::string value = envValue(name);
  return value.empty() ? std::string(fallback) : value;
}

void setEnv(const char* name, const std::string& value) { setProcessEnv(name, value); }

uint16_t serviceVersion(const char* name) {
  const std::string value = envValue(name);
  if (value.empty()) {
    TOLV_LOG_ERROR("WARNING: No ENV[%s]. ONLY valid when unittest.", name);
    return 1;
  }
  unsigned long long number = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number, 10);
  // from_chars skips no leading space and takes no sign, and a stop before the end means trailing
  // text: "12abc" stops at the "a" and is refused, though 12 was parsed.
  if (error != std::errc() || stop != end) {
    const char* reason = error == std::errc::result_out_of_range ? "number out of range" : "not a decimal number";
    TOLV_THROW(exception::Exception, "Invalid service version[%s][%s] what[%s]", name, value.c_str(), reason);
  }
  // Keeps the low 16 bits: 65537 becomes 1.
  return static_cast<uint16_t>(number);
}

struct RegionUrls {
  const char* region;
  const char* keyService;
  const char* backupService;
  const char* backupServiceInternal;
};

// Deployment addresses; the test regions serve the service's own test set-ups.
constexpr RegionUrls kRegions[] = {
    {"us", "https://key.us.korvi.example", "https://backup.us.korvi.example",
     "https://backup-internal.us.korvi.example"},
    {"eu", "https://key.eu.korvi.example", "https://backup.eu.korvi.example",
     "https://backup-internal.eu.korvi.example"},
    {"tw", "https://key.tw.korvi.example", "https://backup.tw.korvi.example",
     "https://backup-internal.tw.korvi.example"},
    {"dev", "https://key.dev.korvi.example", "https://backup.dev.korvi.example",
     "https://backup-internal.dev.korvi.example"},
    {"qa", "https://key.qa.korvi.example", "https://backup.qa.korvi.example",
     "https://backup-internal.qa.korvi.example"},
    {"staging", "https://key.staging.korvi.example", "https://backup.staging.korvi.example",
     "https://backup-internal.staging.korvi.example"},
};

// The match is exact and case-sensitive, so "US" is unknown. The reference points into the static
// table and stays valid after the return.
const RegionUrls& regionUrls(const std::string& region) {
  for (const RegionUrls& urls : kRegions) {
    if (region == urls.region) return urls;
  }
  TOLV_THROW(exception::Exception, "unknown region: [%s]", region.c_str());
}

// HOSTNAME split at every "-"; at least `minFields` fields.
std::vector<std::string> hostnameFields(size_t minFields) {
  const std::string hostname = envValue("HOSTNAME");
  if (hostname.empty()) {
    TOLV_THROW(exception::NotFound, "error: env HOSTNAME not found");
  }
  std::vector<std::string> fields;
  size_t begin = 0;
  while (true) {
    const size_t dash = hostname.find('-', begin);
    // For the last field dash is npos, and substr cuts the huge count that results to the rest of
    // the string.
    fields.push_back(hostname.substr(begin, dash - begin));
    if (dash == std::string::npos) break;
    begin = dash + 1;
  }
  // Empty fields are refused only at the two ends: "worker-" and "-3" throw, while "a--1" passes
  // as "a", "" and "1".
  if (fields.size() < minFields || fields.back().empty() || fields.front().empty()) {
    TOLV_THROW(exception::InvalidArgument, "error: env HOSTNAME is not statefulset");
  }
  return fields;
}

// The index is unchecked, so count must not exceed fields.size().
std::string joinFields(const std::vector<std::string>& fields, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '-';
    joined += fields[i];
  }
  return joined;
}

}  // namespace

Path getWorkingSpacePath() { return Path(envOr("KORVI_WORKING_SPACE", MAC_WORKING_SPACE_PATH)); }

Path getConfigPath() { return getWorkingSpacePath().join("config.txt"); }

Path getLogDirPath() { return getWorkingSpacePath().join("log"); }

bool getEnvSwiftTokenByInternal() { return envValue("SWIFT_TOKEN_INTERNAL") == "true"; }

void setEnvSwiftTokenByInternal(bool internal) { setEnv("SWIFT_TOKEN_INTERNAL", internal ? "true" : "false"); }

Path getEnvUmbrixaBinPath() { return Path(envOr("UMBRIXA_BIN_PATH", "/umbrixa_dedup_engine/bins")); }

std::string getAppName() { return envOr("KORVIAGENT_NAME", "KorviBackupAgent"); }

std::string getAppVersion() { return envOr("KORVIAGENT_VERSION", "0.0.0-0000"); }

uint16_t getEnvBackupServiceVersion() { return serviceVersion("backup_service_version"); }

uint16_t getEnvRestoreServiceVersion() { return serviceVersion("restore_service_version"); }

// Missing or empty means rebuild; a value that is present means it only when exactly "true", so
// "TRUE" gives false.
bool getEnvBackupNeedRebuildCache() {
  const std::string value = envValue("backup_need_rebuild_cache");
  if (value.empty()) {
    TOLV_LOG_ERROR("WARNING: No ENV backup_need_rebuild_cache. ONLY valid when unittest.");
    return true;
  }
  return value == "true";
}

bool getServiceLaunchMode() { return envOr("SERVICE_LAUNCH_MODE", "KORVI") == "KORVI_SOLO"; }

void setKorviURLEnv(const std::string& region) {
  // Looked up before either write, so an unknown region throws with both settings left as they
  // were.
  const RegionUrls& urls = regionUrls(region);
  setEnv("KORVI_KEY_SERVICE_URL", urls.keyService);
  setEnv("KORVISERVICE_URL", urls.backupService);
}

void setKorviInternalURLEnv(const std::string& region) {
  const RegionUrls& urls = regionUrls(region);
  setEnv("KORVI_KEY_SERVICE_URL", urls.keyService);
  setEnv("KORVISERVICE_URL", urls.backupServiceInternal);
}

// Drops the last field: "backup-worker-3" gives "backup-worker". Asking for two fields leaves at
// least one to join.
std::string getPodPrefixName() {
  const std::vector<std::string> fields = hostnameFields(2);
  return joinFields(fields, fields.size() - 1);
}

// Drops the last two fields: "backup-api-7d9f-x2k4q" gives "backup-api", while "worker-0" has too
// few and throws InvalidArgument.
std::string getDeploymentPodPrefixName() {
  const std::vector<std::string> fields = hostnameFields(3);
  return joinFields(fields, fields.size() - 2);
}

std::string getPodReplicaName() { return hostnameFields(2).back(); }

}  // namespace tolvkit
