#include <korvi-daemon/daemon/request_loop.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <json/value.h>

#include <korvi-daemon/daemon/request_limits.h>
#include <korvi-daemon/daemon/stop_signals.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/ipc/request_intake.h>
#include <korvi-daemon/state/client_error.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/state/written_answer.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/log_shown.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/free_memory.h>
#include <tolvkit/platform/peer_credentials.h>

#define LOOP_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "mac_service", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace KorviDaemon {

namespace {

using Clock = std::chrono::steady_clock;

// Events are polled at least this often, whatever the clients do.
constexpr std::chrono::milliseconds kTurnWindow{3000};
// A request at least this large leaves the heap with free pages worth handing back.
constexpr size_t kLargeRequest = size_t{1} << 20;

DomainIpc::IntakeBounds boundsFor(std::chrono::milliseconds exchangeBound) {
  return {std::min(exchangeBound, DomainIpc::kFirstByteBound), exchangeBound, DomainIpc::kConnectionsPerPeer};
}

}  // namespace

RequestLoop::RequestLoop(DomainIpc::IpcServer& server, ServiceCommandDispatcher& dispatcher,
                         std::function<void()> pollSystemEvents, std::chrono::milliseconds exchangeBound)
    : RequestLoop(server, dispatcher, std::move(pollSystemEvents), boundsFor(exchangeBound)) {}

RequestLoop::RequestLoop(DomainIpc::IpcServer& server, ServiceCommandDispatcher& dispatcher,
                         std::function<void()> pollSystemEvents, const DomainIpc::IntakeBounds& bounds)
    : dispatcher_(dispatcher),
      pollSystemEvents_(std::move(pollSystemEvents)),
      exchangeBound_(bounds.exchange),
      intake_(std::make_unique<DomainIpc::RequestIntake>(
          server, bounds, [&dispatcher](const tolvkit::platform::PeerIdentity& peer) {
            return requestLimitsFor(dispatcher.highestAccessOf(peer)).bytes;
          })) {}

RequestLoop::~RequestLoop() {
  if (const size_t dropped = dropped_.rest()) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "failed to recv request: %zu connection(s) closed without one", dropped);
  }
}

void RequestLoop::run(StopSignals& signals) {
  while (!signals.stopRequested()) turn(&signals);
}

void RequestLoop::turn(StopSignals* signals) {
  pollSystemEvents_();
  const auto end = Clock::now() + kTurnWindow;
  while (signals == nullptr || !signals->stopRequested()) {
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()), std::chrono::milliseconds(0));
    const auto wait = [&] { return intake_->wait(left); };
    if (signals != nullptr) {
      signals->waitOpen(wait);
    } else {
      wait();
    }
    // The intake says its refusals and failed accepts itself, once per interval: a line here per
    // pump would fill the log as fast as a peer repeats them.
    const DomainIpc::RequestIntake::Pumped pumped = intake_->pump();
    if (const size_t dropped = dropped_.add(pumped.dropped, Clock::now())) {
      LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "failed to recv request: %zu connection(s) closed without one",
               dropped);
    }
    if (std::optional<DomainIpc::ReceivedRequest> request = intake_->next()) {
      const bool large = request->text().size() >= kLargeRequest;
      serve(*request);
      request.reset();
      if (large) tolvkit::platform::releaseFreeMemory();
      return;
    }
    if (pumped.dropped > 0 || left.count() == 0) return;
  }
}

void RequestLoop::serve(const DomainIpc::ReceivedRequest& received) {
  const tolvkit::platform::PeerIdentity& caller = received.peer();
  std::shared_ptr<const WrittenAnswer> answer;
  if (received.overKept()) {
    // Only an administrator's action needs that much: refused unread, as any action beyond the caller's class.
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]",
             "Permission denied: uid %u (pid %d) sent a request over the size its rights allow", caller.uid,
             caller.pid);
    Json::Value reply;
    reply["error"]["code"] = AgentBackup::CLIENT_ERROR_FORBIDDEN;
    reply["error"]["reason"] = "permission denied";
    answer = makeWrittenAnswer(std::move(reply));
  } else {
    const std::string& text = received.text();
    Json::Value request;
    std::string problem;
    if (!Helper::parseJsonText(text, request, requestLimitsFor(dispatcher_.highestAccessOf(caller)).json, &problem)) {
      LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "faild to parse request >>> %s",
               tolvkit::fmt::shownInLog(text).c_str());
      return;
    }
    LOOP_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "recieve msg >>> %s\n", Helper::toPeerLogText(request).c_str());
    try {
      dispatcher_.answerRequest(request, caller, answer);
    } catch (const tolvkit::exception::Exception& e) {
      TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
    } catch (const std::exception& e) {
      LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "request handling failed: %s", e.what());
    } catch (...) {
      LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "request handling failed");
    }
    if (!answer) answer = makeWrittenAnswer(Json::Value());
  }
  LOOP_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "send msg >>> %s", Helper::toLogText(answer->reply).c_str());
  if (DomainIpc::IpcClient::send(received.fd(), answer->text, exchangeBound_) != 0) {
    LOOP_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "failed to send response >>> %s",
             Helper::toLogText(answer->reply).c_str());
  }
}

}  // namespace KorviDaemon
