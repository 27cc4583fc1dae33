// A datagram socket of the daemon's own at a path that only root may write to, whose datagrams
// are heard only from senders of uid 0: other users cannot reach it through the file, and a
// descriptor handed down to an unprivileged process is still told apart by the sender's
// credentials the kernel attaches to each datagram.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>

namespace Platform::detail {

class RootDatagramSocket {
 public:
  struct Sender {
    sockaddr_un address{};
    socklen_t length = 0;
  };

  // Binds `path` (its folder made when missing; a stale socket there replaced; a live one, or any
  // other file, refused). nullptr after an ERROR line naming `what` when it cannot be bound.
  static std::unique_ptr<RootDatagramSocket> bind(const std::string& path, const char* what);
  // Closes and removes the socket file.
  ~RootDatagramSocket();
  RootDatagramSocket(const RootDatagramSocket&) = delete;
  RootDatagramSocket& operator=(const RootDatagramSocket&) = delete;

  int descriptor() const { return fd_; }
  // Takes one waiting datagram without blocking: true with its text and sender when root sent
  // it; false when none waits, on an error, or for another sender (dropped with a WARNING line).
  bool receive(std::string& text, Sender& sender);
  // Sends `text` to `to`; false when it cannot be sent.
  bool sendTo(const std::string& text, const Sender& to);

 private:
  RootDatagramSocket(int fd, std::string path, const char* what) : fd_(fd), path_(std::move(path)), what_(what) {}

  int fd_;
  std::string path_;
  const char* what_;
};

}  // namespace Platform::detail
