// Who may make which local request. The request socket is open to every local user, so each
// action has a class, and a request is served only when its sender (the peer the kernel reports
// at accept) holds the class's rights.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Json {
class Value;
}  // namespace Json

namespace tolvkit::platform {
struct PeerIdentity;
}  // namespace tolvkit::platform

enum class ActionAccess {
  kAnyUser,        // status and display requests of the desktop app
  kAdministrator,  // root, a member of the administrators' group or the console user
  kRootOnly,       // requests that dump credentials, wipe local state or inject service events
};

// The class of `action` (any text, registered or not).
ActionAccess accessOf(const std::string& action);

// The settings the rights are judged by.
struct AccessSettings {
  // Members (primary group or listed) of this group are administrators. Empty: the platform's.
  std::string administratorsGroup;
  // The owner of this device is the user at the console, who counts as an administrator. Named
  // by its macOS path, which Platform::systemPath places on this system. Empty: nobody.
  std::string consoleDevice = "/dev/console";
};

// The user at the console: the owner of `consoleDevice` (a macOS path, placed on this system by
// Platform::systemPath); none for an empty name or a device that cannot be examined.
std::optional<uid_t> consoleUser(const std::string& consoleDevice);

// Whether `peer` holds the rights of `access` under `settings`. Reads the user and group
// databases and the console device's owner; any thread.
bool mayRun(const tolvkit::platform::PeerIdentity& peer, ActionAccess access, const AccessSettings& settings);

// Whether `peer` may see the account's own details in the replies every user may ask for: root
// and the user at the console, whose app shows them; not other users, administrators included.
// Reads the console device's owner; any thread.
bool seesAccountDetails(const tolvkit::platform::PeerIdentity& peer, const AccessSettings& settings);

// Empties in the reply to `request` (of `action`) what only those seesAccountDetails admits may
// see: the account's e-mail and user name of "get_status" and "get_connection_info"; the proxy's
// address, port (0), user name and password of "get_status"; the "url" of "get_portal_link" but
// for the pages of no account ("help", "subscription"), since the others name the device and the
// restore portal the tenant of the e-mail's domain. The members stay, as a reply without a
// connection has them.
void withholdPrivileged(const std::string& action, const Json::Value& request, Json::Value& reply);
