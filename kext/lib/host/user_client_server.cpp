/*
 * Serves user clients over a Unix stream socket. An accept thread wraps each incoming connection
 * in an object with its own reader thread, which creates a user client for the peer and decodes
 * frames into a queue. Worker threads take calls from that queue, run them against the client and
 * write the replies back under a lock. When the stream ends, the reader tells the client, joins
 * the workers and only then releases it; finished connections are collected at the next accept or
 * when the server is destroyed.
 */
#include <korvi-kext/host/user_client_server.h>
#include <korvi-kext/userclient/call_dispatch.h>
#include <korvi-kext/userclient/user_client.h>
#include <korvi-kext/wire/frame.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <tolvkit/platform/peer_credentials.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <vector>

namespace korvi::kext::host {
namespace {

// Enough threads that log pollers and a pop never wait on each other; more calls than this queue.
constexpr size_t kMaxCallThreads = 32;

// Sends a frame's head and then its structure from where they lie, as one stream of bytes.
bool writeAll(int fd, const std::vector<uint8_t>& head, const std::vector<uint8_t>& structure) {
  // The casts are needed because iovec has no const form; sendmsg only reads from these buffers.
  iovec parts[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(structure.data()), structure.size()}};
  size_t first = 0;
  while (first < 2) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 2 - first;
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that would
    // end the process.
    const ssize_t wrote = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    auto left = static_cast<size_t>(wrote);
    // Skips the parts that went out whole and moves into the one that was cut. With a head of 16
    // bytes, a structure of 100 and 50 written, the head is passed, 34 remain, and the next send
    // starts at byte 34 of the structure with 66 to go. An empty structure is passed at once,
    // since 0 >= 0.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

class UserClientServer::Connection {
 public:
  // The reader starts in the body, after every member has been initialised, because run() uses
  // them straight away.
  Connection(com_tolvern_korvibackup_main_v2* registry, int fd) : registry_(registry), fd_(fd) {
    reader_ = std::thread([this] { run(); });
  }
  // The shutdown makes a blocked recv return, so the join can finish. The descriptor is closed
  // last, since closing it earlier would let its number be reused while a thread still works with
  // it.
  ~Connection() {
    end();
    reader_.join();
    ::close(fd_);
  }
  // Ends the stream as a dying client would.
  void end() { ::shutdown(fd_, SHUT_RDWR); }
  bool finished() const { return finished_; }

 private:
  void run() {
    client_ = admit();
    if (client_ != nullptr) {
      const bool closed = readFrames();
      if (closed) {
        client_->clientClose();
      } else {
        client_->clientDied();
      }
      // Workers call into client_, so they have to be gone before it is terminated and released.
      stopWorkers();
      client_->terminate();
      client_->release();
    } else {
      // Lets a refused peer see the end of the stream now; the descriptor itself stays open until
      // the destructor.
      end();
    }
    // Set last, so whoever sees it true can destroy the connection without a long wait in the
    // join.
    finished_ = true;
  }

  // A started user client for the peer, or nullptr when it is refused.
  com_tolvern_korvibackup_userclient_v2* admit() {
    auto peer = tolvkit::platform::currentPeerCredentials().peerOf(fd_);
    if (!peer) return nullptr;
    const KernelTask task{static_cast<uid_t>(peer->uid), static_cast<pid_t>(peer->pid)};
    auto* client = com_tolvern_korvibackup_userclient_v2::create();
    if (client == nullptr) return nullptr;
    // The chain stops at the first step that fails, and the release then gives up the reference
    // from create().
    if (!client->initWithTask(&task, nullptr, 0, nullptr) || !client->attach(registry_) || !client->start(registry_)) {
      client->release();
      return nullptr;
    }
    return client;
  }

  // True when the client closed in order, false when the stream ended or went bad.
  bool readFrames() {
    wire::FrameDecoder decoder;
    std::vector<uint8_t> chunk(256 * 1024);
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!decoder.feed(chunk.data(), static_cast<size_t>(got))) return false;
      // One recv can bring several frames or just a piece of one, so the decoder is drained before
      // reading again.
      while (auto frame = decoder.next()) {
        if (std::holds_alternative<wire::CloseFrame>(*frame)) return true;
        if (auto* call = std::get_if<wire::CallFrame>(&*frame)) {
          enqueue(std::move(*call));
        } else {
          return false;  // a reply has no business coming from the client
        }
      }
    }
  }

  // Runs on the reader thread, as stopWorkers does, so workers_ is only touched by that one
  // thread.
  void enqueue(wire::CallFrame call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // A thread is added only when none is idle. With 32 workers busy, the next call stays queued
    // until one of them comes back for it.
    if (idle_ == 0 && workers_.size() < kMaxCallThreads) {
      workers_.emplace_back([this] { work(); });
    } else {
      wake_.notify_one();
    }
  }

  void work() {
    std::vector<uint8_t> head;  // this thread's frame heads; a pop's batch is sent from the reply itself
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // The condition is checked before sleeping, so a freshly started worker finds the call it
      // was started for without a notification.
      wake_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
      --idle_;
      if (stopping_) return;
      wire::CallFrame call = std::move(calls_.front());
      calls_.pop_front();
      // Calls run without the queue lock and therefore side by side, so replies can leave in a
      // different order than the calls came in.
      lock.unlock();
      wire::ReplyFrame reply = serveCall(*client_, std::move(call));
      if (wire::encodeReplyHead(reply, head)) {
        std::lock_guard writing(writeMutex_);
        // A failed write may have left part of a frame in the stream, after which nothing more
        // could be read correctly. Ending it also brings the reader out of recv.
        if (!writeAll(fd_, head, reply.structureOutput)) end();
      }
      keepReplyBuffer(std::move(reply.structureOutput));
      lock.lock();
    }
  }

  // Drops calls not yet started and waits for the running ones. The joins happen outside the lock
  // because a worker needs it to see stopping_ and leave.
  void stopWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      calls_.clear();
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  com_tolvern_korvibackup_main_v2* registry_;
  int fd_;
  com_tolvern_korvibackup_userclient_v2* client_ = nullptr;
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<wire::CallFrame> calls_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::mutex writeMutex_;
  std::thread reader_;
};

std::unique_ptr<UserClientServer> UserClientServer::listen(com_tolvern_korvibackup_main_v2* registry,
                                                           const std::string& socketPath, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero: with Linux's 108-byte sun_path, the longest
  // accepted path has 107 bytes.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + socketPath;
    return nullptr;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat old {};
  // A socket left at this path would make bind fail, so it is removed. Anything else there is left
  // alone, and bind then reports the error.
  if (::lstat(socketPath.c_str(), &old) == 0 && S_ISSOCK(old.st_mode)) ::unlink(socketPath.c_str());
  // The mode is set before listen, so no client can connect while the socket still has the default
  // permissions.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    *error = "cannot listen at " + socketPath + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<UserClientServer>(new UserClientServer(registry, socketPath, fd));
}

UserClientServer::UserClientServer(com_tolvern_korvibackup_main_v2* registry, std::string socketPath, int listenFd)
    : registry_(registry), socketPath_(std::move(socketPath)), listenFd_(listenFd) {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

UserClientServer::~UserClientServer() {
  // Set before the shutdown, so the accept loop finds it true when it wakes. Once that thread is
  // joined, no connection can be added while the list is cleared.
  stopping_ = true;
  // Wakes the accept.
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  ::unlink(socketPath_.c_str());
  std::lock_guard lock(mutex_);
  connections_.clear();
}

void UserClientServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || errno == EBADF || errno == EINVAL) return;
      continue;
    }
    reapFinished();
    std::lock_guard lock(mutex_);
    connections_.push_back(std::make_unique<Connection>(registry_, fd));
  }
}

void UserClientServer::reapFinished() {
  // Declared outside the locked block so that the connections are destroyed, and their threads
  // joined, after mutex_ is released.
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace korvi::kext::host
