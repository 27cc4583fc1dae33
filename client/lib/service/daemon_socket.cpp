#include <korvi-daemon/service/daemon_socket.h>

#include <cstdlib>

#include <korvi-daemon/service/paths_impl.h>

namespace Korvi {

std::string daemonSocketPath() {
  const char* moved = std::getenv(kDaemonSocketEnv);
  if (moved != nullptr && *moved != '\0') return moved;
  return PathsImpl().getExtendedPath(PathsImpl::kDomainSocket);
}

}  // namespace Korvi
