// Where the daemon's local request socket is, for the programs that ask the daemon (the desktop
// app, the mass-deployment tool): KORVI_DAEMON_SOCKET when set and not empty (where a daemon
// started with --socket listens), else the path table's "korvibackup_domain_socket".
// Reads the environment on every call; thread-safe as long as nobody changes the environment.
#pragma once

#include <string>

namespace Korvi {

inline constexpr const char* kDaemonSocketEnv = "KORVI_DAEMON_SOCKET";

std::string daemonSocketPath();

}  // namespace Korvi
