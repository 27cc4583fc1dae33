// The daemon's main loop: each turn polls the system's events and then serves at most one local
// request. Every open connection is read as its bytes arrive (ipc/request_intake.h), so a client
// that is slow or silent holds only its own connection; a request whose bytes are all in is parsed
// and dispatched, and its reply written, on the calling thread, one at a time. The request path is
// socket, intake (ipc/), this loop, the dispatcher (state/), the action's handler; the reply goes out
// as the dispatcher's answer text, which a handler may keep from one request to the next while
// nothing it shows changed (the status the apps poll), so that a queue of such requests drains fast.
// Nothing a client sends or withholds ends the loop: unreadable, non-JSON or over-limit requests
// are logged and their connection closed without a reply; a request longer than its sender's class
// may send (request_limits.h) is refused unread with "permission denied"; a handler that raises is
// answered with the reply as it stands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <korvi-daemon/ipc/interval_count.h>

namespace tolvkit::platform {
struct PeerIdentity;
}  // namespace tolvkit::platform

namespace DomainIpc {
class IpcServer;
class ReceivedRequest;
class RequestIntake;
struct IntakeBounds;
}  // namespace DomainIpc

class ServiceCommandDispatcher;

namespace KorviDaemon {

class StopSignals;

class RequestLoop {
 public:
  // Uses `server` (open) and `dispatcher`, both owned by the caller and outliving the loop; what
  // the dispatcher leaves in the reply is sent. `pollSystemEvents` runs at the top of each turn, on
  // the loop's thread (the service's session-event poll). `exchangeBound` limits the reading of one
  // request and, apart, the writing of one reply; a connection's first byte must come within the
  // shorter of it and DomainIpc::kFirstByteBound.
  RequestLoop(DomainIpc::IpcServer& server, ServiceCommandDispatcher& dispatcher,
              std::function<void()> pollSystemEvents, std::chrono::milliseconds exchangeBound);
  // The same with every bound of the intake given.
  RequestLoop(DomainIpc::IpcServer& server, ServiceCommandDispatcher& dispatcher,
              std::function<void()> pollSystemEvents, const DomainIpc::IntakeBounds& bounds);
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // Turns until `signals` reports a stop, seen at the top of a turn or during a wait for clients
  // (which is the only time the stop signals reach this thread).
  void run(StopSignals& signals);

  // One turn: events, then waits and reads for at most 3 s, until one request was taken (answered
  // or refused) or one connection dropped. With `signals`, they are open during the waits only and
  // a stop ends the turn.
  void turn(StopSignals* signals = nullptr);

 private:
  void serve(const DomainIpc::ReceivedRequest& request);

  ServiceCommandDispatcher& dispatcher_;
  std::function<void()> pollSystemEvents_;
  std::chrono::milliseconds exchangeBound_;
  std::unique_ptr<DomainIpc::RequestIntake> intake_;
  // Connections closed without a whole request, said with their count once a minute: a peer that connects and
  // hangs up as fast as it can would otherwise fill the log and rotate its earlier lines away.
  DomainIpc::IntervalCount dropped_{std::chrono::minutes(1)};
};

}  // namespace KorviDaemon
