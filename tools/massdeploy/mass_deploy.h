// The mass-deployment tool's steps: an installer package runs the tool after installing the client,
// with the package's path; a configuration file "KorviBackupAgentInstallConfig" beside the package
// (one "key=value" a line) holds either an authentication token or the account's credentials, which
// go to the daemon in one "create_device" request with "mass_deploy" set.
//
// Every step reports to the system log (error priority, the program's own name as identifier) and
// returns 0 or -1; nothing throws and nothing is printed. Neither the settings nor the request are
// ever logged; a reply that carries an error is, through the secret masker. Not thread-safe: run
// from the program's one thread.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace Json {
class Value;
}

namespace MassDeploy {

inline constexpr const char* kConfigFileName = "KorviBackupAgentInstallConfig";
inline constexpr const char* kAuthTokenKey = "auth_token";
inline constexpr const char* kPostInstall = "postinst";
// The credentials sent without a token, in the order they are checked.
inline constexpr std::array<const char*, 5> kRequiredKeys = {"access_token", "private_key", "zid", "subscription_id",
                                                             "account_type"};
// Connection attempts after the first while the daemon is still starting, one second apart.
inline constexpr int kConnectRetries = 120;

using Settings = std::unordered_map<std::string, std::string>;

// Removes leading and trailing blanks (U+0020 only) in place.
void trimStringSpace(std::string& text);
// One line into `settings`: an empty line is skipped; otherwise key and value split at the first
// "=" and trimmed, a non-empty value replaces the key's earlier one and an empty value stores
// nothing. -1 for a line without "=" or with an empty key.
int parseLineToMap(std::string& line, Settings& settings);
// Every line of the file at `path`; one carriage return ending a line is not part of it. -1 when
// the path is empty, the file cannot be opened or a line does not parse.
int loadConfigFromFile(const std::string& path, Settings& settings);
// Whether something exists at `path`.
bool isFileExist(const std::string& path);
// The request for `settings`: the token alone when set, else the five credentials. -1 when a
// credential is missing (the request is then incomplete and must not be sent).
int fillReq(const Settings& settings, Json::Value& request);
// Connects to the daemon's socket (Korvi::daemonSocketPath), retrying kConnectRetries times one
// second apart (through the time seam), sends `request` and parses the reply into `reply`.
int sendReq(const Json::Value& request, Json::Value& reply);

// The program: `args` follow the program's name ("postinst" and the package path). 0 on success or
// when there is no configuration file, -1 otherwise.
int run(const std::vector<std::string>& args);

}  // namespace MassDeploy
