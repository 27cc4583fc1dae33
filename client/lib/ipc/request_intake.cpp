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
// A failed accept leaves its connection waiting (out of descriptors, the listening socket stays
// ready): trying again at once would only spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::chrono::milliseconds kSayEvery{60000};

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
    : server_(server),
      bounds_(bounds),
      keepLimitOf_(std::move(keepLimitOf)),
      refusedToSay_(kSayEvery),
      failedAcceptsToSay_(kSayEvery) {}

RequestIntake::~RequestIntake() {
  for (const Pending& pending : pending_) closeConnection(pending.fd);
  // What was counted is not lost with the intake, whatever the interval.
  say(refusedToSay_.rest(), failedAcceptsToSay_.rest());
}

RequestIntake::Clock::time_point RequestIntake::deadlineOf(const Pending& pending) const {
  return pending.accepted + (pending.started ? bounds_.exchange : bounds_.firstByte);
}

bool RequestIntake::wait(std::chrono::milliseconds most) {
  if (server_.descriptor() < 0) return false;
  const auto now = Clock::now();
  auto until = now + most;
  std::vector<pollfd> fds;
  fds.reserve(pending_.size() + 1);
  if (now >= acceptAgainAt_) {
    fds.push_back({server_.descriptor(), POLLIN, 0});
  } else {
    until = std::min(until, acceptAgainAt_);
  }
  for (const Pending& pending : pending_) {
    if (pending.complete) return true;
    fds.push_back({pending.fd, POLLIN, 0});
    until = std::min(until, deadlineOf(pending));
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0;
}

RequestIntake::Pumped RequestIntake::pump() {
  Pumped pumped;
  const auto now = Clock::now();
  if (now >= acceptAgainAt_) acceptWaiting(pumped, now);
  sayDue(pumped, now);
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
  // The first whole request of the lowest uid above the last one handed out, else of the lowest uid.
  auto after = pending_.end();
  auto lowest = pending_.end();
  for (auto at = pending_.begin(); at != pending_.end(); ++at) {
    if (!at->complete) continue;
    const uint32_t uid = at->peer.uid;
    if (lowest == pending_.end() || uid < lowest->peer.uid) lowest = at;
    if (lastHandedOut_ && uid > *lastHandedOut_ && (after == pending_.end() || uid < after->peer.uid)) after = at;
  }
  const auto found = after != pending_.end() ? after : lowest;
  if (found == pending_.end()) return std::nullopt;
  lastHandedOut_ = found->peer.uid;
  ReceivedRequest request(found->fd, found->peer, std::move(found->text), found->frame.overKept());
  found->fd = -1;
  drop(found);
  return request;
}

size_t RequestIntake::heldBytes() const {
  size_t held = 0;
  for (const Pending& pending : pending_) held += pending.text.capacity();
  return held;
}

void RequestIntake::acceptWaiting(Pumped& pumped, Clock::time_point now) {
  for (size_t accepted = 0; accepted < kAcceptsPerPump; ++accepted) {
    pollfd listening{server_.descriptor(), POLLIN, 0};
    if (listening.fd < 0 || ::poll(&listening, 1, 0) <= 0) return;
    tolvkit::platform::PeerIdentity peer;
    errno = 0;
    const int fd = server_.accept(&peer);
    if (fd < 0) {
      lastAcceptErrno_ = errno;
      ++pumped.failedAccepts;
      acceptAgainAt_ = now + kAcceptBackoff;
      return;
    }
    if (!makeRoomFor(peer, pumped)) {
      lastRefusedUid_ = peer.uid;
      closeConnection(fd);
      ++pumped.refused;
      continue;
    }
    ++perUid_[peer.uid];
    pending_.emplace_back(fd, peer, keepLimitOf_(peer));
  }
}

bool RequestIntake::makeRoomFor(const tolvkit::platform::PeerIdentity& peer, Pumped& pumped) {
  if (peer.uid == 0) return true;
  const auto open = perUid_.find(peer.uid);
  const size_t held = open == perUid_.end() ? 0 : open->second;
  if (held < bounds_.perPeer) return true;
  if (held == 0) return false;
  std::vector<pollfd> fds;
  std::vector<std::list<Pending>::iterator> of;
  for (auto at = pending_.begin(); at != pending_.end(); ++at) {
    if (at->peer.uid != peer.uid) continue;
    fds.push_back({at->fd, 0, 0});
    of.push_back(at);
  }
  if (::poll(fds.data(), fds.size(), 0) <= 0) return false;
  for (size_t i = 0; i < fds.size(); ++i) {
    // POLLHUP: the peer closed its end; a peer that only ended its writing still waits for the reply.
    if ((fds[i].revents & POLLHUP) == 0) continue;
    lastRefusedUid_ = peer.uid;
    drop(of[i]);
    ++pumped.refused;
    return true;
  }
  return false;
}

void RequestIntake::sayDue(const Pumped& pumped, Clock::time_point now) {
  say(refusedToSay_.add(pumped.refused, now), failedAcceptsToSay_.add(pumped.failedAccepts, now));
}

void RequestIntake::say(size_t refused, size_t failedAccepts) const {
  if (refused > 0) {
    ::syslog(LOG_WARNING, "%zu connections closed over their user's cap of %zu waiting (the latest of uid %u)\n",
             refused, bounds_.perPeer, lastRefusedUid_);
  }
  if (failedAccepts > 0) {
    ::syslog(LOG_ERR, "accept failed %zu times (the latest: %s); each time accepting again after %lld ms\n",
             failedAccepts, lastAcceptErrno_ != 0 ? std::strerror(lastAcceptErrno_) : "the peer could not be told",
             static_cast<long long>(kAcceptBackoff.count()));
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

void RequestIntake::drop(std::list<Pending>::iterator at) {
  if (at->fd >= 0) closeConnection(at->fd);
  const auto uid = perUid_.find(at->peer.uid);
  if (uid != perUid_.end() && --uid->second == 0) perUid_.erase(uid);
  pending_.erase(at);
}

}  // namespace DomainIpc
