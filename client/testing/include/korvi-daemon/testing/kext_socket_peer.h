// Test helper: a peer on the kernel extension host's socket. It listens at a path, cuts what each connection
// sends into frames with the extension's own framing library and answers every call on a thread of its own
// (calls of one connection overlap, as the host serves them) with what `answer` returns, under the call's id. It
// records every call it received and how each connection ended.
//
// Used with the real user client behind it (KextUserClientHost) or, for answers no real extension gives, with
// a scripted `answer`. Thread-safe; the destructor closes the socket, ends every connection and joins its
// threads. Failures of the helper itself raise std::runtime_error.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvi-kext/wire/frame.h>

namespace korvi::testing {

// A scripted answer: result, scalar outputs and structure output (the peer sets the call id).
inline kext::wire::ReplyFrame kextReply(int32_t result, std::vector<uint64_t> scalars = {},
                                        std::vector<uint8_t> structure = {}) {
  kext::wire::ReplyFrame frame;
  frame.result = result;
  frame.scalars = std::move(scalars);
  frame.structureOutput = std::move(structure);
  return frame;
}

class KextSocketPeer {
 public:
  using Answer = std::function<kext::wire::ReplyFrame(size_t connection, const kext::wire::CallFrame& call)>;
  // Called on a connection's reading thread when it starts, and when it ends (inOrder: a close frame came).
  using Started = std::function<void(size_t connection)>;
  using Ended = std::function<void(size_t connection, bool inOrder)>;
  // Called on the answering thread with a reply's structure once its bytes are sent, for an `answer` that wants
  // the buffer back.
  using Sent = std::function<void(std::vector<uint8_t>&& structure)>;

  KextSocketPeer(std::string path, Answer answer, Started started = {}, Ended ended = {}, Sent sent = {})
      : path_(std::move(path)),
        answer_(std::move(answer)),
        started_(std::move(started)),
        ended_(std::move(ended)),
        sent_(std::move(sent)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path_.size() >= sizeof(address.sun_path)) throw std::runtime_error("no socket");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen at " + path_ + ": " + std::strerror(errno));
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~KextSocketPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    std::list<Connection> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (Connection& c : connections) {
      c.reader.join();
      std::lock_guard<std::mutex> lock(c.state->mutex);
      for (std::thread& t : c.state->calls) t.join();
    }
    for (Connection& c : connections) ::close(c.fd);
  }
  KextSocketPeer(const KextSocketPeer&) = delete;
  KextSocketPeer& operator=(const KextSocketPeer&) = delete;

  const std::string& path() const { return path_; }
  // Every call received so far, in arrival order.
  std::vector<kext::wire::CallFrame> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<uint32_t> selectors() const {
    std::vector<uint32_t> out;
    for (const kext::wire::CallFrame& call : calls()) out.push_back(call.selector);
    return out;
  }
  size_t connectionsEnded() const { return ended_count_.load(); }
  size_t connectionsClosedInOrder() const { return closed_in_order_.load(); }

 private:
  // A connection's answering threads. A call goes to an idle thread, or to a new one when all are busy, so calls
  // overlap as the host serves them, while a stream of calls (a copy's pops) reuses the same few threads and
  // their buffers instead of starting a thread for every call.
  struct CallThreads {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<kext::wire::CallFrame> queued;
    size_t idle = 0;
    bool stopping = false;  // set once the connection ended: the threads answer what is queued, then return
    std::vector<std::thread> calls;
  };
  struct Connection {
    int fd;
    std::shared_ptr<CallThreads> state;
    std::thread reader;
  };

  void acceptLoop() {
    for (size_t index = 0;; ++index) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      auto state = std::make_shared<CallThreads>();
      connections_.push_back(Connection{fd, state, {}});
      connections_.back().reader = std::thread([this, fd, state, index] { serve(index, fd, state); });
    }
  }

  void serve(size_t index, int fd, const std::shared_ptr<CallThreads>& state) {
    if (started_) started_(index);
    auto writeMutex = std::make_shared<std::mutex>();
    kext::wire::FrameDecoder decoder;
    std::vector<uint8_t> buffer(256 * 1024);
    bool inOrder = false;
    while (!inOrder) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !decoder.feed(buffer.data(), static_cast<size_t>(n))) break;
      while (std::optional<kext::wire::Frame> frame = decoder.next()) {
        if (std::holds_alternative<kext::wire::CloseFrame>(*frame)) {
          inOrder = true;
          break;
        }
        auto* call = std::get_if<kext::wire::CallFrame>(&*frame);
        if (call == nullptr) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          calls_.push_back(*call);
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->queued.push_back(std::move(*call));
        // Every queued call needs a thread of its own: one waiting behind a call that blocks could deadlock a test.
        if (state->queued.size() > state->idle) {
          state->calls.emplace_back(
              [this, index, fd, writeMutex, state] { answerCalls(index, fd, *writeMutex, *state); });
        } else {
          state->wake.notify_one();
        }
      }
    }
    {
      // Answers still running or queued finish before the end is reported, as a host's calls return before its
      // client dies.
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
        threads.swap(state->calls);
      }
      state->wake.notify_all();
      for (std::thread& t : threads) t.join();
    }
    if (inOrder) ++closed_in_order_;
    ++ended_count_;
    if (ended_) ended_(index, inOrder);
  }

  static bool sendAll(int fd, const uint8_t* bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
      const ssize_t w = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    return true;
  }

  void answerCalls(size_t index, int fd, std::mutex& writeMutex, CallThreads& state) {
    std::vector<uint8_t> head;  // this thread's frame heads; a reply's structure is sent from where it lies
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
      ++state.idle;
      state.wake.wait(lock, [&state] { return state.stopping || !state.queued.empty(); });
      --state.idle;
      if (state.queued.empty()) return;
      kext::wire::CallFrame call = std::move(state.queued.front());
      state.queued.pop_front();
      lock.unlock();
      kext::wire::ReplyFrame reply = answer_(index, call);
      reply.callId = call.callId;
      if (kext::wire::encodeReplyHead(reply, head)) {
        std::lock_guard<std::mutex> writing(writeMutex);
        if (sendAll(fd, head.data(), head.size())) {
          sendAll(fd, reply.structureOutput.data(), reply.structureOutput.size());
        }
      }
      if (sent_) sent_(std::move(reply.structureOutput));
      lock.lock();
    }
  }

  const std::string path_;
  Answer answer_;
  Started started_;
  Ended ended_;
  Sent sent_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> ended_count_{0};
  std::atomic<size_t> closed_in_order_{0};
  mutable std::mutex mutex_;
  std::list<Connection> connections_;
  std::vector<kext::wire::CallFrame> calls_;
  std::thread acceptor_;
};

}  // namespace korvi::testing
