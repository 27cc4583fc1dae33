// The daemon's main loop: each turn polls the system's events and serves at most one local
// request (accept, read within the exchange bound, parse, handle, reply within the bound, close).
// Requests are served one at a time on the calling thread; nothing a client sends or withholds
// ends the loop: unreadable, oversized, non-JSON or too deeply nested requests are logged and
// their connection closed without a reply, and a handler that raises is answered with the reply
// as it stands.
#pragma once

#include <chrono>
#include <functional>

namespace Json {
class Value;
}  // namespace Json

namespace tolvkit::platform {
struct PeerIdentity;
}  // namespace tolvkit::platform

namespace DomainIpc {
class IpcServer;
}  // namespace DomainIpc

namespace KorviDaemon {

class StopSignals;

// What the loop asks of the daemon's service; called on the loop's thread only.
class LoopService {
 public:
  virtual ~LoopService();
  // Acts on the log-out, screen-lock and log-in events reported since the last call.
  virtual void pollSystemEvents() = 0;
  // Fills `reply` for `request` from `caller`; what `reply` holds afterwards is sent.
  virtual void handleRequest(const Json::Value& request, Json::Value& reply,
                             const tolvkit::platform::PeerIdentity& caller) = 0;
};

class RequestLoop {
 public:
  // Uses `server` (open) and `service`, both owned by the caller and outliving the loop.
  // `exchangeBound` limits the reading of one request and, apart, the writing of one reply.
  RequestLoop(DomainIpc::IpcServer& server, LoopService& service, std::chrono::milliseconds exchangeBound);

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
  LoopService& service_;
  std::chrono::milliseconds exchangeBound_;
};

}  // namespace KorviDaemon
