// Which Unix-domain socket paths a live socket is bound to. A socket file outlives the process
// that bound it (a killed server never removes it); whether some socket of the system still holds
// the path tells a live server's file from a dead one's without connecting to it, which a server
// would take for a client.
//
// Callers ask currentBoundSockets(); tests install a stand-in through setBoundSocketsForTesting.
// Implementations keep no state and may be called from any thread.
#pragma once

#include <set>
#include <string>

namespace tolvkit::platform {

class BoundSockets {
 public:
  virtual ~BoundSockets();

  // The paths, as they were bound, of the Unix-domain sockets of this network namespace that are
  // bound to one (listening, or accepted from a listener). An errno error when the system cannot tell.
  virtual std::set<std::string> boundPaths() const = 0;
};

// The system's implementation. Always available.
const BoundSockets& systemBoundSockets();

// The implementation in use: the system's unless a test installed another.
const BoundSockets& currentBoundSockets();

// Installs `sockets` for the whole process (nullptr restores the system's) and returns the previously
// installed one. The caller keeps it alive while installed. Meant for tests only.
const BoundSockets* setBoundSocketsForTesting(const BoundSockets* sockets);

}  // namespace tolvkit::platform
