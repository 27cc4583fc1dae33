/*
 * Opens a listening Unix stream socket at a path for a test. Any failure is recorded as a gtest
 * failure and answered with -1, and the caller owns the descriptor otherwise.
 */
#include <tolvkit/testing/listening_socket.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvkit::testing {

int listenAt(const std::string& path) {
  sockaddr_un address{};
  // Equal length is refused too, since the copy below also takes the terminating NUL.
  if (path.size() >= sizeof(address.sun_path)) {
    ADD_FAILURE() << "socket path too long: " << path;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
    ADD_FAILURE() << "listen at " << path << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tolvkit::testing
