// Authenticating a local account with its password, as the hidden backup user's secure-token
// check needs it.
#pragma once

#include <string>

namespace Platform {

class UserLogon {
 public:
  virtual ~UserLogon();
  // Whether exactly one local account is named `user` and it accepts `password`. Safe from any
  // thread; never throws.
  virtual bool logOn(const std::string& user, const std::string& password) const = 0;
};

// The system's account authentication: its own account service where it has one;
// elsewhere the local account files below the platform root (system_paths.h), whose stored password
// hash the daemon, running as root, checks itself. A refusal is logged with its reason.
const UserLogon& systemUserLogon();

// The authentication in use: the system's unless a test installed another.
const UserLogon& currentUserLogon();

// Installs `logon` for the whole process (nullptr restores the system's) and returns the
// previously installed test object. The caller keeps `logon` alive while installed. Tests only.
const UserLogon* setUserLogonForTesting(const UserLogon* logon);

}  // namespace Platform
