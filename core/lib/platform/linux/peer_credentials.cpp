#include <tolvkit/platform/peer_credentials.h>

#include <sys/socket.h>

namespace tolvkit::platform {

namespace {

class LinuxPeerCredentials : public PeerCredentials {
 public:
  std::optional<PeerIdentity> peerOf(int fd) const override {
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) return std::nullopt;
    // A socket that never connected reports pid 0 and the overflow ids; it has no peer.
    if (cred.pid == 0) return std::nullopt;
    return PeerIdentity{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid),
                        static_cast<int32_t>(cred.pid)};
  }

  std::string administratorsGroup() const override { return "sudo"; }
};

}  // namespace

const PeerCredentials& systemPeerCredentials() {
  static const LinuxPeerCredentials credentials;
  return credentials;
}

}  // namespace tolvkit::platform
