#include <korvi-daemon/service/daemon_socket.h>

#include <sys/stat.h>

#include <cstdlib>

#include <korvi-daemon/service/paths_impl.h>
#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/owned_dir.h>

namespace Korvi {

std::string daemonSocketPath() {
  const char* moved = std::getenv(kDaemonSocketEnv);
  if (moved != nullptr && *moved != '\0') return moved;
  return PathsImpl().getExtendedPath(PathsImpl::kDomainSocket);
}

void prepareDaemonSocketFolder(const std::string& socketPath) {
  const tolvkit::Path folder = tolvkit::Path(socketPath).dirname();
  struct stat shared {};
  if (::stat(folder.dirname().posix_str().c_str(), &shared) != 0 || !S_ISDIR(shared.st_mode) ||
      (shared.st_mode & S_ISVTX) == 0 || (shared.st_mode & S_IWOTH) == 0) {
    return;
  }
  tolvkit::claimOwnedDirKeepingLastSetAside(folder, 0755);
}

}  // namespace Korvi
