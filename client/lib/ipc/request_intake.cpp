#include <korvi-daemon/ipc/request_intake.h>

#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/ipc/message_frame.h>
#include <korvi-daemon/ipc/message_terminator.h>

namespace DomainIpc {

namespace {

constexpr size_t kIntakeChunk = 16 * 1024;
// Per connection and pump, so that one fast sender cannot keep the others waiting.
constexpr size_t kChunksPerPump = 16;
// Per pump, so that a peer reconnecting as fast as it can cannot keep the loop accepting.
constexpr size_t kAcceptsPerPump = 64;

}  // namespace

struct RequestIntake::Pending {
  Pending(int descriptor, const tolvkit::platform::PeerIdentity& who, size_t keep)
      : fd(descriptor), peer(who), accepted(Clock::now()), frame(text, keep, kMaxMessageBytes) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  int fd;
  tolvkit::platform::PeerIdentity peer;
  Clock::time_point accepted;
  std::string text;
  MessageFrame frame;  // appends to `text`
  bool started = false;
  bool complete = false;
  bool counted = true;  // against its peer's connections: false once the peer hung up
};

ReceivedRequest::ReceivedRequest(int fd, const tolvkit::platform::PeerIdentity& peer, std::string text, bool overKept)
    : fd_(fd), peer_(peer), text_(std::move(text)), overKept_(overKept) {}

ReceivedRequest::~ReceivedRequest() {
  if (fd_ >= 0) closeConnection(fd_);
}

ReceivedRequest::ReceivedRequest(ReceivedRequest&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peer_(other.peer_),
      text_(std::move(other.text_)),
      overKept_(other.overKept_) {}

RequestIntake::RequestIntake(IpcServer& server, const IntakeBounds& bounds, KeepLimit keepLimitOf)
    : server_(server), bounds_(bounds), keepLimitOf_(std::move(keepLimitOf)) {}

RequestIntake::~RequestIntake() {
  for (const Pending& pending : pending_) closeConnection(pending.fd);
}

RequestIntake::Clock::time_point RequestIntake::deadlineOf(const Pending& pending) const {
  return pending.accepted + (pending.started ? bounds_.exchange : bounds_.firstByte);
}

bool RequestIntake::wait(std::chrono::milliseconds most) {
  std::vector<pollfd> fds;
  fds.reserve(pending_.size() + 1);
  fds.push_back({server_.descriptor(), POLLIN, 0});
  auto until = Clock::now() + most;
  for (const Pending& pending : pending_) {
    if (pending.complete) return true;
    fds.push_back({pending.fd, POLLIN, 0});
    until = std::min(until, deadlineOf(pending));
  }
  if (fds.front().fd < 0) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0;
}

RequestIntake::Pumped RequestIntake::pump() {
  Pumped pumped;
  acceptWaiting(pumped);
  const auto now = Clock::now();
  for (auto at = pending_.begin(); at != pending_.end();) {
    const auto here = at++;
    if (here->complete) continue;
    if (!readAvailable(*here) || (!here->complete && now >= deadlineOf(*here))) {
      drop(here);
      ++pumped.dropped;
    }
  }
  return pumped;
}

std::optional<ReceivedRequest> RequestIntake::next() {
  const auto found = std::find_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.complete; });
  if (found == pending_.end()) return std::nullopt;
  ReceivedRequest request(found->fd, found->peer, std::move(found->text), found->frame.overKept());
  found->fd = -1;
  drop(found);
  return request;
}

void RequestIntake::acceptWaiting(Pumped& pumped) {
  for (size_t accepted = 0; accepted < kAcceptsPerPump; ++accepted) {
    pollfd listening{server_.descriptor(), POLLIN, 0};
    if (listening.fd < 0 || ::poll(&listening, 1, 0) <= 0) return;
    tolvkit::platform::PeerIdentity peer;
    const int fd = server_.accept(&peer);
    if (fd < 0) {
      ++pumped.failedAccepts;
      continue;
    }
    size_t& open = perUid_[peer.uid];
    if (peer.uid != 0 && open >= bounds_.perPeer) open -= uncountHungUp(peer.uid);
    if (peer.uid != 0 && open >= bounds_.perPeer) {
      ::syslog(LOG_WARNING, "uid %u holds %zu connections already; one more closed\n", peer.uid, open);
      closeConnection(fd);
      ++pumped.refused;
      continue;
    }
    ++open;
    pending_.emplace_back(fd, peer, keepLimitOf_(peer));
  }
}

bool RequestIntake::readAvailable(Pending& pending) {
  char buffer[kIntakeChunk];
  for (size_t chunk = 0; chunk < kChunksPerPump; ++chunk) {
    const ssize_t n = ::recv(pending.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    pending.started = true;
    switch (pending.frame.add(buffer, static_cast<size_t>(n))) {
      case MessageFrame::Status::kPartial: continue;
      case MessageFrame::Status::kComplete:
        pending.complete = true;
        // A large request grew its text in steps: what it holds beyond its length goes back.
        if (pending.text.capacity() - pending.text.size() > kIntakeChunk) pending.text.shrink_to_fit();
        return true;
      case MessageFrame::Status::kNul:
      case MessageFrame::Status::kTooLong: return false;
    }
  }
  return true;
}

size_t RequestIntake::uncountHungUp(uint32_t uid) {
  std::vector<pollfd> fds;
  std::vector<Pending*> of;
  for (Pending& pending : pending_) {
    if (!pending.counted || pending.peer.uid != uid) continue;
    fds.push_back({pending.fd, 0, 0});
    of.push_back(&pending);
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return 0;
  size_t released = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    // POLLHUP: the peer closed its end; a peer that only ended its writing still waits for the reply.
    if ((fds[i].revents & POLLHUP) == 0) continue;
    of[i]->counted = false;
    ++released;
  }
  return released;
}

void RequestIntake::drop(std::list<Pending>::iterator at) {
  if (at->fd >= 0) closeConnection(at->fd);
  const auto uid = at->counted ? perUid_.find(at->peer.uid) : perUid_.end();
  if (uid != perUid_.end() && --uid->second == 0) perUid_.erase(uid);
  pending_.erase(at);
}

}  // namespace DomainIpc
