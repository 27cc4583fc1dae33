// The daemon's side of the request socket under many clients: every open connection is read as
// its bytes arrive, so a client that is slow or silent holds only its own connection, and a
// request is handed out only when it arrived whole.
//
// A connection must bring its first byte within `firstByte` and its whole request within
// `exchange` of its accept, or it is dropped. A peer other than root holds at most `perPeer`
// connections open at once; more from its uid are closed at accept. A connection whose peer has
// hung up no longer counts, though its request, once whole, is still handed out. How much of a request is kept is
// decided from the peer's identity at accept: a longer one (up to kMaxMessageBytes) is still read
// to its end, but only so that it can be refused; its text is never held.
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
  // waits to be taken) for a new connection or for bytes on an open one. True when one is ready;
  // false on a time-out, a failure or a signal (the wait is not restarted).
  bool wait(std::chrono::milliseconds most);

  struct Pumped {
    size_t dropped = 0;  // connections closed for a failed read, a NUL, a closing peer or a bound
    size_t refused = 0;  // connections closed at accept: the peer's cap was reached
    size_t failedAccepts = 0;
  };
  // Without waiting: accepts what waits, reads what arrived and drops what failed or timed out.
  Pumped pump();

  // The whole request of the earliest accepted connection that has one, now owned by the caller.
  std::optional<ReceivedRequest> next();

  size_t openConnections() const { return pending_.size(); }

 private:
  struct Pending;
  using Clock = std::chrono::steady_clock;

  void acceptWaiting(Pumped& pumped);
  // Stops counting the connections of `uid` whose peer has closed its end; returns how many.
  size_t uncountHungUp(uint32_t uid);
  // False when the connection is to be dropped.
  bool readAvailable(Pending& pending);
  Clock::time_point deadlineOf(const Pending& pending) const;
  void drop(std::list<Pending>::iterator at);

  IpcServer& server_;
  IntakeBounds bounds_;
  KeepLimit keepLimitOf_;
  std::list<Pending> pending_;  // in accept order; a MessageFrame points into its own entry
  std::map<uint32_t, size_t> perUid_;
};

}  // namespace DomainIpc
