// The daemon's side of the request socket under many clients: every open connection is read as
// its bytes arrive, so a client that is slow or silent holds only its own connection, and a
// request is handed out only when it arrived whole.
//
// A connection must bring its first byte within `firstByte` and its whole request within
// `exchange` of its accept, or it is dropped. A peer other than root has at most `perPeer`
// connections waiting at once, whole requests or not, its peer hung up or not; so what one user
// makes the intake hold is at most `perPeer` descriptors and requests of its keep limit each. At
// the cap a new connection of its uid takes the place of the oldest one whose peer hung up (its
// reply has nowhere to go), else it is closed at accept. How much of a request is kept is
// decided from the peer's identity at accept: a longer one (up to kMaxMessageBytes) is still read
// to its end, but only so that it can be refused; its text is never held.
//
// Whole requests are handed out in turns across uids, each uid's in accept order, so that one
// user's queue never holds back root's or another user's request. A failed accept (out of
// descriptors) stops accepting for a moment rather than retrying at once. Connections closed over
// a cap, and failed accepts, are each said in the system log once per interval with their count.
//
// Not thread-safe: one thread waits, pumps and takes. Descriptors are owned by the intake until
// handed out inside a ReceivedRequest; all are closed (shut down both ways) at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>

#include <korvi-daemon/ipc/interval_count.h>
#include <tolvkit/platform/peer_credentials.h>

namespace DomainIpc {

class IpcServer;
class MessageFrame;

struct IntakeBounds {
  std::chrono::milliseconds firstByte;
  std::chrono::milliseconds exchange;
  size_t perPeer;
};

// A connection whose request arrived whole. Move-only; closes the connection at its end.
class ReceivedRequest {
 public:
  ReceivedRequest(int fd, const tolvkit::platform::PeerIdentity& peer, std::string text, bool overKept);
  ~ReceivedRequest();
  ReceivedRequest(ReceivedRequest&& other) noexcept;
  ReceivedRequest& operator=(ReceivedRequest&&) = delete;
  ReceivedRequest(const ReceivedRequest&) = delete;
  ReceivedRequest& operator=(const ReceivedRequest&) = delete;

  int fd() const { return fd_; }
  const tolvkit::platform::PeerIdentity& peer() const { return peer_; }
  // The request text; empty when it was longer than the peer may send (overKept()).
  const std::string& text() const { return text_; }
  bool overKept() const { return overKept_; }

 private:
  int fd_;
  tolvkit::platform::PeerIdentity peer_;
  std::string text_;
  bool overKept_;
};

class RequestIntake {
 public:
  using KeepLimit = std::function<size_t(const tolvkit::platform::PeerIdentity&)>;

  // `server` (open) is owned by the caller and outlives the intake. `keepLimitOf` tells how many
  // bytes of a peer's request are kept; it runs at accept, on the intake's thread.
  RequestIntake(IpcServer& server, const IntakeBounds& bounds, KeepLimit keepLimitOf);
  ~RequestIntake();
  RequestIntake(const RequestIntake&) = delete;
  RequestIntake& operator=(const RequestIntake&) = delete;

  // Waits at most `most` (less when a connection's bound passes sooner, not at all when a request
  // waits to be taken) for a new connection or for bytes on an open one; after a failed accept, new
  // connections are not waited for until accepting is due again, and the wait ends then. True when
  // one is ready; false on a time-out, a failure or a signal (the wait is not restarted).
  bool wait(std::chrono::milliseconds most);

  struct Pumped {
    size_t dropped = 0;  // connections closed for a failed read, a NUL, a closing peer or a bound
    size_t refused = 0;  // connections closed over their peer's cap: a new one, or one it took the place of
    size_t failedAccepts = 0;
  };
  // Without waiting: accepts what waits, reads what arrived and drops what failed or timed out.
  Pumped pump();

  // A whole request, now owned by the caller: the earliest accepted of the uid next in turn after
  // the last one handed out.
  std::optional<ReceivedRequest> next();

  size_t openConnections() const { return pending_.size(); }
  // The bytes of request text held for the open connections.
  size_t heldBytes() const;

 private:
  struct Pending;
  using Clock = std::chrono::steady_clock;

  void acceptWaiting(Pumped& pumped, Clock::time_point now);
  // Whether a connection of `peer` may be taken: under its cap, or at it with the oldest of its
  // connections whose peer hung up dropped to make room (counted in `pumped`).
  bool makeRoomFor(const tolvkit::platform::PeerIdentity& peer, Pumped& pumped);
  // Logs the counts of `pumped` whose line is due at `now`.
  void sayDue(const Pumped& pumped, Clock::time_point now);
  void say(size_t refused, size_t failedAccepts) const;
  // False when the connection is to be dropped.
  bool readAvailable(Pending& pending);
  Clock::time_point deadlineOf(const Pending& pending) const;
  void drop(std::list<Pending>::iterator at);

  IpcServer& server_;
  IntakeBounds bounds_;
  KeepLimit keepLimitOf_;
  std::list<Pending> pending_;  // in accept order; a MessageFrame points into its own entry
  std::map<uint32_t, size_t> perUid_;
  std::optional<uint32_t> lastHandedOut_;  // the uid whose request was handed out last
  Clock::time_point acceptAgainAt_{};      // after a failed accept, no accept before
  IntervalCount refusedToSay_;
  uint32_t lastRefusedUid_ = 0;
  IntervalCount failedAcceptsToSay_;
  int lastAcceptErrno_ = 0;
};

}  // namespace DomainIpc
