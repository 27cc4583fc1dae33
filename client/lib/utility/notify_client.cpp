/*
 * Wraps the NATS C library in a client that subscribes to one subject and either calls a handler
 * or lets the caller wait for a message. Handlers live in a state shared with the library's
 * callbacks, which run on its own threads and may come after the client is gone. The order is:
 * construct, load the CA and set the disconnect handler, Connect, subscribe. Failures surface as
 * std::runtime_error, most with the library's own text.
 */
#include <korvi-daemon/utility/notify_client.h>

#include <nats/nats.h>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace Notify {

const char* const NOTIFY_MSG = "notify";

// User 12 with device 345 gives "TolvId:12_DeviceId:345". Publishers must use exactly this text,
// or the message does not reach the subscription.
std::string getSubject(const RoleAgent& role) {
  return "TolvId:" + std::to_string(role.userId) + "_DeviceId:" + std::to_string(role.deviceId);
}

std::string getSubject(const RoleRecovery& role) {
  return "TolvId:" + std::to_string(role.userId) + "_RunningTaskId:" + std::to_string(role.runningTaskId);
}

// What the library's callbacks reach. The library posts a closed connection's callbacks later on
// its own threads, so this outlives the client: each registration holds a reference that the
// library's closed (connection) or completion (subscription) callback releases.
struct CallbackState {
  // Held while a handler runs. A handler must therefore not replace the disconnect handler or
  // destroy its client: both take this mutex, which is not recursive, on the same thread.
  std::mutex mutex;
  std::function<void()> onDisconnect;
  std::function<void()> onMessage;
  // Set before the owner closes the connection: its own close is no disconnection to report.
  bool closing = false;
};

using StateRef = std::shared_ptr<CallbackState>;

namespace {

void disconnectedCb(natsConnection*, void* closure) {
  auto& state = **static_cast<StateRef*>(closure);
  std::lock_guard lock(state.mutex);
  // `closing` is read under the lock, so once the owner has set it no handler starts any more,
  // however late the callback arrives.
  if (!state.closing && state.onDisconnect) state.onDisconnect();
}

void closedCb(natsConnection*, void* closure) { delete static_cast<StateRef*>(closure); }

// The callback owns the message and destroys it even when no handler is called. The inner block
// gives up the lock and the reference to the state first.
void msgCb(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  {
    auto& state = **static_cast<StateRef*>(closure);
    std::lock_guard lock(state.mutex);
    if (!state.closing && state.onMessage) state.onMessage();
  }
  natsMsg_Destroy(msg);
}

void subscriptionCompleteCb(void* closure) { delete static_cast<StateRef*>(closure); }

// The library keeps its last error per thread, so this has to run on the thread of the failed
// call, before another library call replaces the text.
[[noreturn]] void raiseLastError() { throw std::runtime_error(nats_GetLastError(nullptr)); }

}  // namespace

struct NatsClient::Impl {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  natsSubscription* subscription = nullptr;
  std::string subject;
  StateRef state = std::make_shared<CallbackState>();

  // Taking the lock waits for a handler that is running; after that none starts. Only then is the
  // subscription dropped, then its connection, then the options. The state itself lives on until
  // the library's last callback lets go of its reference.
  ~Impl() {
    {
      std::lock_guard lock(state->mutex);
      state->closing = true;
    }
    if (subscription != nullptr) natsSubscription_Destroy(subscription);
    if (connection != nullptr) natsConnection_Destroy(connection);
    if (options != nullptr) natsOptions_Destroy(options);
  }
};

NatsClient::NatsClient(const std::string& url, bool reconnect) : impl_(std::make_unique<Impl>()) {
  // From here on a throw leaks nothing: impl_ is already built, and its destructor frees the
  // options if they were created.
  natsStatus status = natsOptions_Create(&impl_->options);
  if (status != NATS_OK)
    throw std::runtime_error(std::string("Fail to create nats options: ") + natsStatus_GetText(status));
  status = natsOptions_SetAllowReconnect(impl_->options, reconnect);
  // Up to 180 attempts with 1000 ms between them: about three minutes of waiting, plus the time
  // the attempts take.
  if (status == NATS_OK && reconnect) status = natsOptions_SetMaxReconnect(impl_->options, 180);
  if (status == NATS_OK && reconnect) status = natsOptions_SetReconnectWait(impl_->options, 1000);
  if (status != NATS_OK)
    throw std::runtime_error(std::string("Fail to create nats options: ") + natsStatus_GetText(status));
  status = natsOptions_SetURL(impl_->options, url.c_str());
  if (status != NATS_OK) throw std::runtime_error(std::string("Fail to set nats url: ") + natsStatus_GetText(status));
}

NatsClient::~NatsClient() = default;

// The library copies the options when it connects, so certificates and TLS settings have to be in
// place before this call.
void NatsClient::Connect() {
  // The connection's reference to the callback state; its closed callback releases it.
  auto* closure = new StateRef(impl_->state);
  natsStatus status = natsOptions_SetDisconnectedCB(impl_->options, disconnectedCb, closure);
  // Both callbacks share one closure. The closed callback is the last one a connection makes,
  // which is why it may delete what the disconnected callback still reads.
  if (status == NATS_OK) status = natsOptions_SetClosedCB(impl_->options, closedCb, closure);
  if (status == NATS_OK) status = natsConnection_Connect(&impl_->connection, impl_->options);
  if (status != NATS_OK) {
    // A connection that never opened calls no callback of its own.
    impl_->connection = nullptr;
    std::string text = nats_GetLastError(nullptr);
    delete closure;
    throw std::runtime_error(text);
  }
}

// May be called while connected, since the lock keeps the swap apart from a running callback. The
// handler runs on a thread of the library.
void NatsClient::SetDisconnectHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->state->mutex);
  impl_->state->onDisconnect = std::move(handler);
}

// Passes false for reconnecting: a lost connection is not retried, and whoever set the disconnect
// handler has to create a new client.
Client::Client(const std::string& url, bool tlsRequired, bool skipVerify) : NatsClient(url, false) {
  natsStatus status = natsOptions_SetSecure(impl_->options, tlsRequired);
  if (status == NATS_OK) status = natsOptions_SkipServerVerification(impl_->options, skipVerify);
  if (status != NATS_OK) raiseLastError();
}

Client::~Client() = default;

void Client::LoadCert(const char* caFile) {
  if (natsOptions_LoadCATrustedCertificates(impl_->options, caFile) != NATS_OK) raiseLastError();
}

void Client::SubscribeAsync(RoleAgent role, std::function<void()> handler) {
  subscribeAsync(getSubject(role), std::move(handler));
}

void Client::SubscribeAsync(RoleRecovery role, std::function<void()> handler) {
  subscribeAsync(getSubject(role), std::move(handler));
}

void Client::subscribeAsync(const std::string& subject, std::function<void()> handler) {
  // Checked before the handler is stored, so a refused second call leaves the first handler
  // working.
  if (impl_->subscription != nullptr) throw std::runtime_error("The client has already subscribed");
  {
    std::lock_guard lock(impl_->state->mutex);
    // Stored before subscribing, because the first message can arrive on another thread before the
    // subscribe call returns.
    impl_->state->onMessage = std::move(handler);
  }
  impl_->subject = subject;
  // The subscription's reference; released once its last message callback has returned.
  auto* closure = new StateRef(impl_->state);
  natsStatus status =
      natsConnection_Subscribe(&impl_->subscription, impl_->connection, impl_->subject.c_str(), msgCb, closure);
  if (status != NATS_OK) {
    impl_->subscription = nullptr;
    std::string text = nats_GetLastError(nullptr);
    delete closure;
    throw std::runtime_error(text);
  }
  if (natsSubscription_SetOnCompleteCB(impl_->subscription, subscriptionCompleteCb, closure) != NATS_OK) {
    // Without the completion callback nothing would release it; keeping one reference is the lesser harm.
    raiseLastError();
  }
  confirmSubscription();
}

// The flush returns once the server has answered, so after it the server knows the subscription.
// Both ways of subscribing end here.
void Client::confirmSubscription() {
  // Until the library's flusher sends it, the subscription waits in the connection's buffer, and the server drops
  // a message published meanwhile.
  if (natsConnection_Flush(impl_->connection) != NATS_OK) raiseLastError();
}

// No callback is registered; messages queue in the library until WaitNotify takes them. The new
// subscription is made before the old one is destroyed, so if the call fails the old one stays in
// place.
void Client::SubscribeSync(RoleAgent role) {
  impl_->subject = getSubject(role);
  natsSubscription* subscription = nullptr;
  if (natsConnection_SubscribeSync(&subscription, impl_->connection, impl_->subject.c_str()) != NATS_OK) {
    raiseLastError();
  }
  if (impl_->subscription != nullptr) natsSubscription_Destroy(impl_->subscription);
  impl_->subscription = subscription;
  confirmSubscription();
}

// Needs a SubscribeSync before it. Returns true for a valid message and false when the time runs
// out; a library error or a foreign payload throws.
bool Client::WaitNotify(long long timeoutMs) {
  natsMsg* msg = nullptr;
  const natsStatus status = natsSubscription_NextMsg(&msg, impl_->subscription, static_cast<int64_t>(timeoutMs));
  if (status == NATS_TIMEOUT) return false;
  if (status != NATS_OK) raiseLastError();
  // Frees the message on the throwing path too. `data` points into the message and is valid only
  // as long as `owned` lives.
  std::unique_ptr<natsMsg, void (*)(natsMsg*)> owned(msg, natsMsg_Destroy);
  const char* data = natsMsg_GetData(msg);
  if (data == nullptr || std::string(data) != NOTIFY_MSG) throw std::runtime_error("Received invalid message data.");
  return true;
}

}  // namespace Notify

namespace Helper {

std::unique_ptr<Notify::Client> createNotifyClient(const std::string& url, bool tlsRequired, bool skipVerify) {
  return std::make_unique<Notify::Client>(url, tlsRequired, skipVerify);
}

// Meant for when all clients are destroyed; it ends the library's own threads. A client created
// later opens the library again.
void closeNats() { nats_Close(); }

}  // namespace Helper
