// Where the daemon's local request socket is, for the daemon and the programs that ask it (the
// desktop app, the mass-deployment tool): KORVI_DAEMON_SOCKET when set and not empty (where a
// daemon started with --socket listens), else the path table's "korvibackup_domain_socket", a
// socket in a folder of root's own in the shared temporary folder, which every user may enter and
// only root may change. Reads the environment on every call; thread-safe as long as nobody changes
// the environment.
#pragma once

#include <string>

namespace Korvi {

inline constexpr const char* kDaemonSocketEnv = "KORVI_DAEMON_SOCKET";

std::string daemonSocketPath();

// Readies the folder of the socket at `socketPath` for the daemon: a folder directly in a folder
// every user may write and no user may empty of others' entries (sticky, as the shared temporary
// folder is) is claimed as the effective user's own with mode 0755 (tolvkit::claimOwnedDir: made
// when missing, whatever another user put at its name set aside), so that every user may reach the
// socket and none can take or replace it; any other folder is the caller's and used as it is.
// Raises as claimOwnedDir.
void prepareDaemonSocketFolder(const std::string& socketPath);

}  // namespace Korvi
