// Who is at the other end of a local socket, and which group administers the computer. Socket
// servers ask this at every accepted connection, so that a request is served with the rights of
// the process that sent it (or refused), and clients ask it before trusting a server.
//
// The library asks currentPeerCredentials(); tests install a stand-in through
// setPeerCredentialsForTesting. Implementations keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvkit::platform {

// The identity the kernel recorded for a socket's peer (at connect for a client, at listen for
// a server). Values only; the process may have ended since.
struct PeerIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;  // the peer's primary group
  int32_t pid = 0;
};

class PeerCredentials {
 public:
  virtual ~PeerCredentials();

  // The peer of connected Unix-domain socket `fd`; absent when the system cannot tell
  // (not a Unix-domain socket, not connected, closed).
  virtual std::optional<PeerIdentity> peerOf(int fd) const = 0;
  // The name of the group whose members administer this computer ("admin" on macOS, "sudo" on
  // Debian); the default of the daemon's administrators' group setting.
  virtual std::string administratorsGroup() const = 0;
};

// The system's implementation. Always available.
const PeerCredentials& systemPeerCredentials();

// The implementation in use: the system's unless a test installed another.
const PeerCredentials& currentPeerCredentials();

// Installs `credentials` for the whole process (nullptr restores the system's) and returns the
// previously installed one. The caller keeps it alive while installed. Meant for tests only.
const PeerCredentials* setPeerCredentialsForTesting(const PeerCredentials* credentials);

}  // namespace tolvkit::platform
