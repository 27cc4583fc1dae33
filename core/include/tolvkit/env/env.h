// Where the agent's working space, configuration file and log folder are, and
// the environment variables through which the programs pass settings on.
//
// Every function reads afresh, so a change takes effect at the next call. The
// variables are read and set through the process's settings
// (tolvkit/config/process_env.h): a setter never touches the environment itself,
// and children that keep the environment see what was set. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <tolvkit/path/path.h>

namespace tolvkit {

// The default working space.
inline constexpr char MAC_WORKING_SPACE_PATH[] = "/Library/Tolvern/Korvi Backup";
// The agent's name.
inline constexpr char WORKING_SPACE_FOLDER_NAME[] = "KorviBackupAgent";
inline constexpr char INSTANT_RESTORE_FOLDER_NAME[] = "@InstantRestore";
inline constexpr char INSTANT_RESTORE_FUSE_NAME[] = "@FuseMountpoint";
// Path prefix of the backup service's proxied routes.
inline const std::string UMBRIXA_PROXY = "/umbrixa-proxy";

// KORVI_WORKING_SPACE when set and not empty, else MAC_WORKING_SPACE_PATH.
Path getWorkingSpacePath();
// The working space joined with "config.txt".
Path getConfigPath();
// The working space joined with "log".
Path getLogDirPath();

// True only when SWIFT_TOKEN_INTERNAL is exactly "true".
bool getEnvSwiftTokenByInternal();
// Sets SWIFT_TOKEN_INTERNAL to "true" or "false".
void setEnvSwiftTokenByInternal(bool internal);

// --- Service side ---

// UMBRIXA_BIN_PATH, or "/umbrixa_dedup_engine/bins" when unset or empty.
Path getEnvUmbrixaBinPath();
// KORVIAGENT_NAME, or "KorviBackupAgent" when unset or empty.
std::string getAppName();
// KORVIAGENT_VERSION, or "0.0.0-0000" when unset or empty.
std::string getAppVersion();

// The decimal value of "backup_service_version" / "restore_service_version",
// cut to 16 bits. Unset or empty logs an error line and gives 1; a value that
// is not a decimal number raises Exception "Invalid service version[...]".
uint16_t getEnvBackupServiceVersion();
uint16_t getEnvRestoreServiceVersion();
// Whether "backup_need_rebuild_cache" is exactly "true"; unset or empty logs an
// error line and gives true.
bool getEnvBackupNeedRebuildCache();
// True for the solo launch mode: SERVICE_LAUNCH_MODE is exactly "KORVI_SOLO"
// (the default "KORVI", or unset, gives false).
bool getServiceLaunchMode();

// Set KORVI_KEY_SERVICE_URL and KORVISERVICE_URL to the key service's and the
// backup service's base URLs of `region` ("us", "eu", "tw", and the test
// regions "dev", "qa", "staging"); the internal form points KORVISERVICE_URL at
// the backup service's internal address. Another region raises Exception
// "unknown region: [...]" and changes nothing.
void setKorviURLEnv(const std::string& region);
void setKorviInternalURLEnv(const std::string& region);

// Names derived from HOSTNAME, whose fields are separated by "-". A stateful
// set's pod is "<set name>-<ordinal>" and a deployment's pod
// "<deployment>-<replica set hash>-<pod hash>":
//   getPodPrefixName: all fields but the last ("backup-worker-3" -> "backup-worker");
//   getDeploymentPodPrefixName: all fields but the last two
//     ("backup-api-7d9f-x2k4q" -> "backup-api");
//   getPodReplicaName: the last field ("backup-worker-3" -> "3").
// Unset or empty HOSTNAME raises NotFound; too few fields (fewer than 2, or
// than 3 for the deployment form) raise InvalidArgument.
std::string getPodPrefixName();
std::string getDeploymentPodPrefixName();
std::string getPodReplicaName();

}  // namespace tolvkit
