#include <korvi-daemon/ipc/domain_ipc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <korvi-daemon/ipc/message_frame.h>
#include <korvi-daemon/ipc/message_terminator.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/path/path.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/scoped_resource/owned_dir.h>

namespace DomainIpc {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::chrono::milliseconds kReadyWait{1000};
constexpr size_t kReadChunk = 16 * 1024;
// A server's socket is first bound at a random name of this length beside its path.
constexpr size_t kTempNameLength = 12;
constexpr int kTempNameAttempts = 16;
constexpr const char* kTempNameAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Deadline deadlineAfter(std::chrono::milliseconds bound) { return Clock::now() + bound; }

// Milliseconds left for poll: -1 without a deadline, 0 once it passed, else capped by `cap`.
int pollTimeout(const Deadline& deadline, std::chrono::milliseconds cap) {
  if (!deadline) return cap.count() < 0 ? -1 : static_cast<int>(cap.count());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(cap.count() < 0 ? left.count() : std::min(left, cap).count());
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

int setFdCloexecFlag(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

// The address of `path`, which fits the path field with its NUL.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), kMaxSocketPathBytes));
  return addr;
}

// Whether `entry` of `folder` (at `folderPath`) is the socket of a server that runs: a socket of root's or ours (one
// of another user's may be taken, its clients refuse it; and in a sticky folder nobody swaps one of root's for a link
// before the connection) that takes or queues a connection, which is closed at once.
bool liveServerAt(int folder, const std::string& folderPath, const std::string& entry) {
  struct stat st {};
  if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int status = ::fcntl(fd, F_GETFL);
  // Not waiting on a server whose queue is full: that one runs too.
  if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0 || setFdCloexecFlag(fd) != 0) {
    ::close(fd);
    return false;
  }
  const sockaddr_un addr = addressOf(folderPath + "/" + entry);
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN ||
                    errno == EWOULDBLOCK || errno == EINPROGRESS;
  closeConnection(fd);
  return live;
}

// What held a socket's name before the socket took it, now at `temp` of `folder`: a stale socket or file goes;
// a folder, which another user may have made and filled, is set aside as it is.
void disposeOfFormer(int folder, const std::string& temp, const tolvkit::Path& name) {
  struct stat st {};
  if (::fstatat(folder, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(folder, temp.c_str(), 0);
    return;
  }
  try {
    const tolvkit::Path aside = tolvkit::setAside(folder, temp, name);
    ::syslog(LOG_WARNING, "set aside the folder that held '%s' as '%s'\n", name.posix_str().c_str(),
             aside.posix_str().c_str());
  } catch (const std::exception& e) {
    ::syslog(LOG_ERR, "cannot set aside what held '%s': %s\n", name.posix_str().c_str(), e.what());
  }
}

int sendUntil(int fd, const std::string& text, const Deadline& deadline) {
  if (fd < 0) return -1;
  std::string message;
  message.reserve(text.size() + kMessageTerminator.size());
  message.append(text).append(kMessageTerminator);
  size_t sent = 0;
  while (sent < message.size()) {
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, pollTimeout(deadline, std::chrono::milliseconds(-1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int err = errno;
      ::syslog(LOG_ERR, "Failed to write request, %d: %s\n", err, std::strerror(err));
      return -1;
    }
    if (ready == 0) {
      ::syslog(LOG_ERR, "Failed to write request, %d: %s\n", ETIMEDOUT, std::strerror(ETIMEDOUT));
      return -1;
    }
    // A peer that hung up is an error to report, never a signal that ends the writer.
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      const int err = errno;
      ::syslog(LOG_ERR, "Failed to write request, %d: %s\n", err, std::strerror(err));
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return 0;
}

int recvUntil(int fd, std::string& out, const std::atomic<bool>* abort, const Deadline& deadline) {
  if (fd < 0) return -1;
  MessageFrame frame(out, kMaxMessageBytes, kMaxMessageBytes);
  char buffer[kReadChunk];
  while (true) {
    if (abort != nullptr && abort->load()) return -1;
    if (abort != nullptr || deadline) {
      pollfd pfd{fd, POLLIN, 0};
      const int ready =
          ::poll(&pfd, 1, pollTimeout(deadline, abort != nullptr ? kReadyWait : std::chrono::milliseconds(-1)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (!passed(deadline)) continue;
        ::syslog(LOG_ERR, "Failed to read response, %d: %s\n", ETIMEDOUT, std::strerror(ETIMEDOUT));
        return -1;
      }
      // An error or a hang-up: the read below reports it.
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::syslog(LOG_ERR, "Failed to read response, %d: %s\n", err, std::strerror(err));
      return -1;
    }
    if (n == 0) return -1;
    switch (frame.add(buffer, static_cast<size_t>(n))) {
      case MessageFrame::Status::kPartial: continue;
      case MessageFrame::Status::kComplete: return 0;
      case MessageFrame::Status::kNul:
        // Waiting on would only hold the peer until the bound.
        ::syslog(LOG_ERR, "Failed to read response, message holds a NUL byte\n");
        return -1;
      case MessageFrame::Status::kTooLong:
        ::syslog(LOG_ERR, "Failed to read response, message over %zu bytes\n", kMaxMessageBytes);
        return -1;
    }
  }
}

}  // namespace

void closeConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

IpcServer::~IpcServer() { close(); }

int IpcServer::open(const std::string& path, std::optional<mode_t> mode) {
  if (path.empty()) return -1;
  if (path.size() > kMaxSocketPathBytes) {
    ::syslog(LOG_ERR, "socket path over %zu bytes: '%s'\n", kMaxSocketPathBytes, path.c_str());
    return -1;
  }
  const tolvkit::Path name(path);
  const std::string folderPath = name.dirname().posix_str();
  const std::string base = name.basename().posix_str();
  // The socket is bound at a fresh name beside `path` and put at `path` in one step: the path is often a fixed
  // name in the shared temporary folder, which a user who takes it first, or again and again, must not keep
  // from the server.
  const size_t room = folderPath.size() < kMaxSocketPathBytes ? kMaxSocketPathBytes - (folderPath.size() + 1) : 0;
  const size_t tempLength = std::min(kTempNameLength, room);
  if (tempLength < kTempNameLength / 2) {
    ::syslog(LOG_ERR, "no room beside '%s' for a temporary name\n", path.c_str());
    return -1;
  }
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    const int err = errno;
    ::syslog(LOG_ERR, "open '%s': %s (%d)\n", folderPath.c_str(), std::strerror(err), err);
    return -1;
  }
  // Another server at the path keeps it: the name is never taken from one that runs.
  if (liveServerAt(folder, folderPath, base)) {
    ::syslog(LOG_ERR, "'%s' is the socket of another server that runs; not taken\n", path.c_str());
    ::close(folder);
    errno = EADDRINUSE;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    const int err = errno;
    ::syslog(LOG_ERR, "socket: %s (%d)\n", std::strerror(err), err);
    ::close(folder);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const char* failed = nullptr;
  std::string temp;
  if (setFdCloexecFlag(fd) != 0) failed = "SetFdCloexecFlag failed: %s (%d)\n";
  for (int attempt = 0; failed == nullptr && temp.empty(); ++attempt) {
    // Hidden: its first character is a dot.
    std::string candidate = tolvkit::randomString(tempLength, kTempNameAlphabet);
    candidate.front() = '.';
    const sockaddr_un addr = addressOf(folderPath + "/" + candidate);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      temp = candidate;
    } else if (errno != EADDRINUSE || attempt == kTempNameAttempts) {
      failed = "bind: %s (%d)\n";
    }
  }
  const std::string tempPath = folderPath + "/" + temp;
  if (failed == nullptr && mode && ::fchmodat(folder, temp.c_str(), *mode, AT_SYMLINK_NOFOLLOW) != 0) {
    failed = "chmod: %s (%d)\n";
  } else if (failed == nullptr && ::listen(fd, SOMAXCONN) != 0) {
    failed = "listen: %s (%d)\n";
  }
  bool exchanged = false;
  if (failed == nullptr) {
    bool givingBack = false;
    try {
      exchanged = tolvkit::placeEntry(folder, temp, folder, base);
      // A server that started since the look above: its socket goes back to the path.
      if (exchanged && liveServerAt(folder, folderPath, temp)) {
        ::syslog(LOG_ERR, "'%s' is the socket of another server that runs; not taken\n", path.c_str());
        exchanged = false;
        givingBack = true;
        tolvkit::placeEntry(folder, temp, folder, base);
        errno = EADDRINUSE;
        failed = "place: %s (%d)\n";
      }
    } catch (const std::exception& e) {
      ::syslog(LOG_ERR, "cannot put the socket at '%s': %s\n", path.c_str(), e.what());
      // The other server's socket stays where it went rather than be removed below.
      if (givingBack) temp.clear();
      errno = EBUSY;
      failed = "place: %s (%d)\n";
    }
  }
  if (failed != nullptr) {
    const int err = errno;
    ::syslog(LOG_ERR, failed, std::strerror(err), err);
    closeConnection(fd);
    if (!temp.empty()) ::unlinkat(folder, temp.c_str(), 0);
    ::close(folder);
    return -1;
  }
  if (exchanged) disposeOfFormer(folder, temp, name);
  ::close(folder);
  ::syslog(LOG_INFO, "listening on domain socket '%s'\n", path.c_str());
  fd_ = fd;
  path_ = path;
  return 0;
}

bool IpcServer::isReady() {
  if (fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(readiness_.count())) > 0;
}

int IpcServer::accept(tolvkit::platform::PeerIdentity* peer) {
  if (fd_ < 0) return -1;
  const int fd = ::accept(fd_, nullptr, nullptr);
  if (fd < 0 || peer == nullptr) return fd;
  const std::optional<tolvkit::platform::PeerIdentity> identity =
      tolvkit::platform::currentPeerCredentials().peerOf(fd);
  if (!identity) {
    ::syslog(LOG_ERR, "accept: the peer of a connection cannot be told; closed\n");
    closeConnection(fd);
    return -1;
  }
  *peer = *identity;
  return fd;
}

void IpcServer::close() {
  if (fd_ < 0) return;
  closeConnection(fd_);
  // The socket was bound under another name: it is removed at the one it was put at.
  ::unlink(path_.c_str());
  fd_ = -1;
  path_.clear();
}

IpcClient::~IpcClient() { close(); }

int IpcClient::connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    ::syslog(LOG_WARNING, "Channel: Can not open socket. %s\n", std::strerror(errno));
    return -1;
  }
  const sockaddr_un addr = addressOf(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::syslog(LOG_WARNING, "Channel: Can not connect to server at '%s'. %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  const std::optional<tolvkit::platform::PeerIdentity> server = tolvkit::platform::currentPeerCredentials().peerOf(fd);
  if (!server || (server->uid != 0 && server->uid != static_cast<uint32_t>(::geteuid()))) {
    ::syslog(LOG_WARNING, "Channel: Refused the server at '%s': it runs as uid %ld\n", path.c_str(),
             server ? static_cast<long>(server->uid) : -1L);
    closeConnection(fd);
    return -1;
  }
  fd_ = fd;
  return 0;
}

int IpcClient::send(const std::string& text) { return sendUntil(fd_, text, std::nullopt); }

int IpcClient::recv(std::string& out) { return recvUntil(fd_, out, nullptr, std::nullopt); }

int IpcClient::recv(std::string& out, const std::atomic<bool>* abort, std::chrono::milliseconds bound) {
  return recvUntil(fd_, out, abort, deadlineAfter(bound));
}

void IpcClient::close() {
  if (fd_ < 0) return;
  closeConnection(fd_);
  fd_ = -1;
}

int IpcClient::send(int fd, const std::string& text, std::chrono::milliseconds bound) {
  return sendUntil(fd, text, deadlineAfter(bound));
}

int IpcClient::recv(int fd, std::string& out, std::chrono::milliseconds bound) {
  return recvUntil(fd, out, nullptr, deadlineAfter(bound));
}

int IpcClient::recv(int fd, std::string& out, const std::atomic<bool>* abort, std::chrono::milliseconds bound) {
  return recvUntil(fd, out, abort, deadlineAfter(bound));
}

bool IpcClient::isReady(int fd) {
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kReadyWait.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;
  }
}

}  // namespace DomainIpc
