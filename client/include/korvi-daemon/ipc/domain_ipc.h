// The local request socket: a Unix-domain stream socket at a fixed path that carries one request
// and one reply per connection, each framed by the terminator of message_terminator.h.
//
// The server listens and accepts; the daemon reads the request from and writes the reply to an
// accepted descriptor with IpcClient's class operations. Clients (desktop app, tools) connect,
// send, receive and close. Failures are reported to the system log and as -1; nothing throws.
// Objects are not shared between threads; only the abort flag of recv may be set by another.
// Every program using the channel ignores SIGPIPE, so that writing to a gone peer fails as -1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <tolvkit/platform/socket_path.h>

namespace tolvkit::platform {
struct PeerIdentity;
}  // namespace tolvkit::platform

namespace DomainIpc {

// The longest socket path either side uses.
using tolvkit::platform::kMaxSocketPathBytes;

// How long the daemon's reading of one request, and its writing of one reply, may take: a client
// that sends nothing or never reads cannot hold the daemon's loop for longer.
inline constexpr std::chrono::milliseconds kExchangeBound{5000};
// How long an accepted connection may stay silent: clients send their request as soon as they
// connect, so one that does not holds a connection for nothing.
inline constexpr std::chrono::milliseconds kFirstByteBound{1000};
// How many connections one local user other than root may have waiting in the daemon at once,
// whatever it did after sending.
inline constexpr size_t kConnectionsPerPeer = 8;

// Shuts `fd` down in both directions, so that the peer sees the end at once, and closes it.
void closeConnection(int fd);

class IpcServer {
 public:
  IpcServer() = default;
  ~IpcServer();  // close()
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Creates, binds and listens with the system's largest backlog, so that clients connecting while
  // the daemon is busy wait instead of being refused. The socket is bound at a random name beside
  // `path`, given `mode` there (by default the umask's) and put at `path` in one step, whatever
  // holds it (tolvkit::placeEntry): a stale socket or file is removed, a folder set aside. The
  // socket of another server that runs there, of root or of this user, is never taken: -1
  // (EADDRINUSE, logged) and that server keeps serving. The folder of `path` must be one where
  // nobody else may replace our entries (sticky, or not writable by others). 0, or -1 for an empty
  // path, a path over kMaxSocketPathBytes, a missing folder or a failing call (logged).
  int open(const std::string& path, std::optional<mode_t> mode = std::nullopt);
  // True when a connection waits to be accepted, waiting at most 3 s; false at once when closed,
  // on an error or a signal.
  bool isReady();
  // One waiting connection's descriptor, owned by the caller; -1 when closed or on failure. With
  // `peer`, the peer's identity is filled in; a connection whose peer cannot be told is closed
  // and gives -1.
  int accept(tolvkit::platform::PeerIdentity* peer = nullptr);
  // Shuts down and closes the listening socket and removes its file. Nothing when closed.
  void close();
  // The listening descriptor, owned by the server, for a readiness wait beside other descriptors;
  // -1 when closed.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::chrono::milliseconds readiness_{3000};
};

class IpcClient {
 public:
  IpcClient() = default;
  virtual ~IpcClient();  // close()
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // Connects to the server at `path` (cut to kMaxSocketPathBytes). A server running neither as
  // root nor as the calling user is refused (anyone could have put a socket at the path). 0 / -1.
  int connect(const std::string& path);
  // On the connected socket, without a time bound (the daemon's handlers may take long).
  int send(const std::string& text);
  int recv(std::string& out);
  // The reply read of a client that must not wait for ever (the desktop app): -1 also when `bound`
  // passes or `abort` (checked at least every second) is set.
  int recv(std::string& out, const std::atomic<bool>* abort, std::chrono::milliseconds bound);
  // Shuts down and closes the socket. Nothing when not connected.
  void close();

  // Writes `text` and the terminator to `fd`, within `bound`. 0 / -1.
  static int send(int fd, const std::string& text, std::chrono::milliseconds bound = kExchangeBound);
  // Appends what arrives on `fd` to `out` up to the terminator, keeps only what comes before the
  // first terminator in `out` and drops the rest; 0. -1 when the peer closes first (what came
  // stays in `out`), a NUL byte arrives (at once: no message holds one), the text passes
  // kMaxMessageBytes, `bound` passes, `abort` (checked at least every second) is set, or a read fails.
  static int recv(int fd, std::string& out, std::chrono::milliseconds bound = kExchangeBound);
  static int recv(int fd, std::string& out, const std::atomic<bool>* abort,
                  std::chrono::milliseconds bound = kExchangeBound);
  // True when `fd` is readable within 1 s, or the wait fails (the following read reports why).
  static bool isReady(int fd);

 private:
  int fd_ = -1;
};

}  // namespace DomainIpc
