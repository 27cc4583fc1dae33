// Test helper: the extension's real registry service and user client served on a socket in the test's own
// process, one user client per connection (started on connecting, clientClose on a close frame, clientDied at
// end of file), every call run through the extension's serveCall. `override` may answer a call in place of the
// user client (return a reply) for what the real extension cannot be made to answer; nullopt passes it on.
//
// The daemon's side (IOConnect) admits only a host running as root, as the kernel is: tests that connect to it skip
// first with TOLVKIT_SKIP_UNLESS(Need::kRoot). Tests that include it link korvi-kext-testing. Thread-safe; one per
// test.
#pragma once

#include <korvi-kext/testing/scoped_registry.h>
#include <korvi-kext/userclient/call_dispatch.h>
#include <korvi-kext/userclient/user_client.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <korvi-daemon/testing/kext_socket_peer.h>

namespace korvi::testing {

class KextUserClientHost {
 public:
  using Override = std::function<std::optional<kext::wire::ReplyFrame>(const kext::wire::CallFrame& call)>;

  explicit KextUserClientHost(const std::string& path, Override override = {})
      : override_(std::move(override)),
        peer_(
            path, [this](size_t connection, const kext::wire::CallFrame& call) { return answer(connection, call); },
            [this](size_t connection) { start(connection); },
            [this](size_t connection, bool inOrder) { end(connection, inOrder); },
            [](std::vector<uint8_t>&& structure) { kext::keepReplyBuffer(std::move(structure)); }) {}

  kext::com_tolvern_korvibackup_main_v2* registry() const { return registry_.get(); }
  kext::testing::ScopedRegistry& scopedRegistry() { return registry_; }
  const KextSocketPeer& peer() const { return peer_; }

  void setOverride(Override override) {
    std::lock_guard<std::mutex> lock(mutex_);
    override_ = std::move(override);
  }

 private:
  kext::wire::ReplyFrame answer(size_t connection, const kext::wire::CallFrame& call) {
    Override override;
    kext::com_tolvern_korvibackup_userclient_v2* client = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      override = override_;
      auto it = clients_.find(connection);
      if (it != clients_.end()) {
        client = it->second;
        client->retain();
      }
    }
    if (override) {
      if (std::optional<kext::wire::ReplyFrame> reply = override(call)) {
        if (client != nullptr) client->release();
        reply->callId = call.callId;
        return *reply;
      }
    }
    kext::wire::ReplyFrame reply;
    if (client == nullptr) {
      reply.callId = call.callId;
      reply.result = kIOReturnNotAttached;
      return reply;
    }
    reply = kext::serveCall(*client, call);
    client->release();
    return reply;
  }

  void start(size_t connection) {
    static const KernelTask kRoot{0, 1};
    auto* client = kext::com_tolvern_korvibackup_userclient_v2::create();
    if (client == nullptr) return;
    if (!client->initWithTask(&kRoot, nullptr, 0, nullptr) || !client->attach(registry_.get()) ||
        !client->start(registry_.get())) {
      client->release();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    clients_[connection] = client;
  }

  void end(size_t connection, bool inOrder) {
    kext::com_tolvern_korvibackup_userclient_v2* client = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = clients_.find(connection);
      if (it == clients_.end()) return;
      client = it->second;
      clients_.erase(it);
    }
    if (inOrder) {
      client->clientClose();
    } else {
      client->clientDied();
    }
    client->terminate();
    client->release();
  }

  kext::testing::ScopedRegistry registry_;
  std::mutex mutex_;
  Override override_;
  std::map<size_t, kext::com_tolvern_korvibackup_userclient_v2*> clients_;
  KextSocketPeer peer_;  // last: its threads call the members above
};

}  // namespace korvi::testing
