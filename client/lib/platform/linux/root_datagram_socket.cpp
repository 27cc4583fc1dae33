/*
 * A Unix datagram socket at a file path that hears only root. bind() clears a stale socket file,
 * creates the socket and asks the kernel to attach each sender's credentials; receive() checks
 * these before passing text on, and records the address that sendTo() answers to. The destructor
 * removes the file.
 */
#include "root_datagram_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <tolvkit/log/log.h>

namespace Platform::detail {

namespace {

bool socketAddressOf(const std::string& path, sockaddr_un& address) {
  // The terminator must fit too: with the 108 bytes of sun_path on Linux, the longest path is 107.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a socket still listens at `address`: a stale file refuses the connection.
bool somebodyListens(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(probe);
  return live;
}

}  // namespace

std::unique_ptr<RootDatagramSocket> RootDatagramSocket::bind(const std::string& path, const char* what) {
  sockaddr_un address{};
  if (!socketAddressOf(path, address)) {
    TOLV_LOG_ERROR("%s socket path '%s' is empty or too long", what, path.c_str());
    return nullptr;
  }
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as in use, like any file that is not a
  // socket, and is left in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || somebodyListens(address)) {
      TOLV_LOG_ERROR("%s socket path '%s' is in use", what, path.c_str());
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    TOLV_LOG_ERROR("%s socket cannot be made, errno %d", what, errno);
    return nullptr;
  }
  const int on = 1;
  // Root-only through the file as well; a sender that reaches it anyway (a descriptor handed down,
  // the moment before the mode is set) is still told apart by its credentials.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  // Without SO_PASSCRED no credentials would arrive, and receive would drop every message.
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    TOLV_LOG_ERROR("%s socket cannot be bound at '%s', errno %d", what, path.c_str(), errno);
    ::close(fd);
    // Only a file made by this bind is removed; when bind fails, the path may belong to someone
    // else.
    if (bound) ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<RootDatagramSocket>(new RootDatagramSocket(fd, path, what));
}

RootDatagramSocket::~RootDatagramSocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

bool RootDatagramSocket::receive(std::string& text, Sender& sender) {
  char buffer[512];
  // Aligned because it is walked as cmsghdr records below; it has room for one set of credentials.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec io{buffer, sizeof(buffer)};
  msghdr message{};
  message.msg_name = &sender.address;
  message.msg_namelen = sizeof(sender.address);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return false;
  // The kernel has put the real address length here, which sendTo needs; a sender without a bound
  // name leaves nothing to answer to.
  sender.length = message.msg_namelen;
  const ucred* credentials = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
  }
  if (credentials == nullptr || credentials->uid != 0) {
    TOLV_LOG_WARN("%s message from uid %ld dropped: only root is heard", what_,
                  credentials == nullptr ? -1L : static_cast<long>(credentials->uid));
    return false;
  }
  // An empty datagram from root is a message as well: the text becomes empty and the result is
  // true.
  text.assign(buffer, static_cast<size_t>(n));
  return true;
}

// Does not wait: a full queue at the receiver gives false.
bool RootDatagramSocket::sendTo(const std::string& text, const Sender& to) {
  return ::sendto(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to.address), to.length) == static_cast<ssize_t>(text.size());
}

}  // namespace Platform::detail
