// Opening an address the way the desktop does: a web page in the user's browser, the app's own
// scheme ("korvibackup://...") in the app that registered it, a system settings pane by its
// address. Every desktop program (the app, the notifier) opens addresses only through this.
//
// open() hands the address over and returns without waiting for what opens it: 0 once the
// opener was started, -1 (logged) when it could not be. Whether the address was understood is
// the desktop's business and not reported. The address reaches the opener as exactly one
// argument, whatever characters it holds; an empty address, or one starting with "-" (which the
// opener would take as an option), is refused (-1, logged) without starting anything. Implementations keep no state and
// may be called from any thread.
//
// On macOS this is the workspace's open of a URL; on Linux `xdg-open ADDRESS` found in PATH (by
// the shell; one missing there is not seen here), started detached (its own session, standard
// streams on /dev/null) so that it outlives the caller and is never left for the caller to reap.
#pragma once

#include <string>

namespace Platform {

class AddressOpener {
 public:
  virtual ~AddressOpener();

  virtual int open(const std::string& address) const = 0;
};

// The system's opener. Always available.
const AddressOpener& systemAddressOpener();

// The opener in use: the system's unless a test installed another.
const AddressOpener& currentAddressOpener();

// Installs `opener` for the whole process (nullptr restores the system's) and returns the
// previously installed test object (nullptr when it was the system's). The caller keeps it alive
// while installed. Meant for tests only.
const AddressOpener* setAddressOpenerForTesting(const AddressOpener* opener);

// currentAddressOpener().open(address).
int openAddress(const std::string& address);

}  // namespace Platform
