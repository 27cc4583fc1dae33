// Client of the cloud notification channel (NATS): one connection, at most one subscription.
//
// Thread-safety: one thread uses a client at a time. The message and disconnect handlers run on
// the NATS library's own threads, possibly while the owner keeps working; they are stored before
// the library can call them and stay valid until the library has let go of them, even after the
// client is destroyed. A client's own close never calls its disconnect handler.
//
// Errors: every failure is a std::runtime_error carrying the library's text ("Authorization
// Violation" in it when the server refuses the credential). The URL carries the channel
// credential, so no text of this class repeats it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <korvi-daemon/utility/notify.h>

namespace Notify {

// The subscriber identity of a recovery run.
struct RoleRecovery {
  RoleRecovery(uint64_t userId, uint64_t runningTaskId) : userId(userId), runningTaskId(runningTaskId) {}
  uint64_t userId;
  uint64_t runningTaskId;
};

// The only payload WaitNotify accepts.
extern const char* const NOTIFY_MSG;

// "TolvId:<user>_DeviceId:<device>" / "TolvId:<user>_RunningTaskId:<task>".
std::string getSubject(const RoleAgent& role);
std::string getSubject(const RoleRecovery& role);

class NatsClient {
 public:
  // `reconnect`: whether the library rebuilds a lost connection by itself (180 tries, 1 s apart).
  NatsClient(const std::string& url, bool reconnect);
  virtual ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  virtual void Connect();
  // Takes effect for a connection opened afterwards. Called once per lost connection.
  virtual void SetDisconnectHandler(std::function<void()> handler);

 protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Client : public NatsClient {
 public:
  // The daemon passes tlsRequired = true and skipVerify = false.
  Client(const std::string& url, bool tlsRequired, bool skipVerify);
  ~Client() override;

  // Trusted CA certificates for the server's certificate.
  virtual void LoadCert(const char* caFile);
  // Refuses with "The client has already subscribed" while a subscription exists (nothing
  // changes). `handler` runs once per message; the payload is not looked at. Both subscribes return
  // once the server has the subscription, and throw when it does not answer.
  virtual void SubscribeAsync(RoleAgent role, std::function<void()> handler);
  virtual void SubscribeAsync(RoleRecovery role, std::function<void()> handler);
  virtual void SubscribeSync(RoleAgent role);
  // false when no message came within `timeoutMs`; true for "notify"; any other payload raises
  // "Received invalid message data.".
  virtual bool WaitNotify(long long timeoutMs);

 private:
  void subscribeAsync(const std::string& subject, std::function<void()> handler);
  void confirmSubscription();
};

}  // namespace Notify

namespace Helper {

// A new client built with the three arguments; the caller owns it.
std::unique_ptr<Notify::Client> createNotifyClient(const std::string& url, bool tlsRequired, bool skipVerify);

// Releases the process-wide resources of the NATS library (its threads and memory). Takes effect
// once every client is destroyed, and the library lets go of its threads in its own time; the
// next client opens the library again. Must not run while a client is being built.
void closeNats();

}  // namespace Helper
