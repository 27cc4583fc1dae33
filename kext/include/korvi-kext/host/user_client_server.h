// The user client on a Unix stream socket: each accepted connection is one user client of the registry service,
// made for the peer the kernel names (SO_PEERCRED). A peer that initWithTask refuses (anyone but root) is
// disconnected before any frame is read. The connection's calls are served concurrently on threads of its own,
// their replies written whole and paired by call id; a close frame runs clientClose, an end of the stream (a
// dead or killed client) or a malformed one clientDied, so the service's hold is released either way and its
// disks stay.
//
// The socket file is made mode 0600 (an old socket at the path is replaced) and removed at destruction.
// Destruction stops accepting, ends every connection as a dying client and waits for its calls.
#pragma once

#include <korvi-kext/device/main_class.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvi::kext::host {

class UserClientServer {
 public:
  // Listens at `socketPath` for clients of `registry` (which must outlive the server); nullptr with the reason in
  // `error` when the socket cannot be made.
  static std::unique_ptr<UserClientServer> listen(com_tolvern_korvibackup_main_v2* registry,
                                                  const std::string& socketPath, std::string* error);
  ~UserClientServer();
  UserClientServer(const UserClientServer&) = delete;
  UserClientServer& operator=(const UserClientServer&) = delete;

 private:
  class Connection;
  UserClientServer(com_tolvern_korvibackup_main_v2* registry, std::string socketPath, int listenFd);
  void acceptLoop();
  void reapFinished();

  com_tolvern_korvibackup_main_v2* registry_;
  std::string socketPath_;
  int listenFd_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptThread_;
};

}  // namespace korvi::kext::host
