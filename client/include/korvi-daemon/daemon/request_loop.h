// The daemon's main loop: each turn polls the system's events and serves at most one local
// request (accept, read within the exchange bound, parse, dispatch, reply within the bound, close).
// The request path is socket, channel (ipc/), this loop, the dispatcher (state/), the action's handler.
// Requests are served one at a time on the calling thread; nothing a client sends or withholds
// ends the loop: unreadable, oversized, non-JSON or too deeply nested requests are logged and
// their connection closed without a reply, and a handler that raises is answered with the reply
// as it stands.
#pragma once

#include <chrono>
#include <functional>

namespace tolvkit::platform {
struct PeerIdentity;
}  // namespace tolvkit::platform

namespace DomainIpc {
class IpcServer;
}  // namespace DomainIpc

class ServiceCommandDispatcher;

namespace KorviDaemon {

class StopSignals;

class RequestLoop {
 public:
  // Uses `server` (open) and `dispatcher`, both owned by the caller and outliving the loop; what
  // the dispatcher leaves in the reply is sent. `pollSystemEvents` runs at the top of each turn, on
  // the loop's thread (the service's session-event poll). `exchangeBound` limits the reading of one
  // request and, apart, the writing of one reply.
  RequestLoop(DomainIpc::IpcServer& server, ServiceCommandDispatcher& dispatcher,
              std::function<void()> pollSystemEvents, std::chrono::milliseconds exchangeBound);

  // Turns until `signals` reports a stop, seen at the top of a turn or during the wait for a
  // client (which is the only time the stop signals reach this thread).
  void run(StopSignals& signals);

  // One turn: events, then at most one connection if one comes within the server's readiness
  // wait (`waitForClient` runs that wait, e.g. with signals open; it returns whether a client waits).
  void turn(const std::function<bool()>& waitForClient);

 private:
  // Accepts the waiting connection and serves it; the connection is closed on every way out.
  void serveOne();
  void serve(int fd, const tolvkit::platform::PeerIdentity& caller);

  DomainIpc::IpcServer& server_;
  ServiceCommandDispatcher& dispatcher_;
  std::function<void()> pollSystemEvents_;
  std::chrono::milliseconds exchangeBound_;
};

}  // namespace KorviDaemon
