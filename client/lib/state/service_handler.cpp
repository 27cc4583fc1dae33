/*
 * Finds the handler for a request's action and runs it, once the caller's rights allow it. Both
 * public entry points go through dispatch, which checks rights, looks up the prototype, clones it,
 * lets it answer and strips what the caller may not see. Failures are logged and come back as -1;
 * the reply then holds an error object, whatever the handler had written, or nothing.
 */
#include <korvi-daemon/state/service_handler.h>

#include <exception>

#include <json/value.h>

#include <korvi-daemon/state/client_error.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/fmt/log_shown.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/peer_credentials.h>

ServiceHandler::~ServiceHandler() = default;

// Null means that no ready answer exists, which sends dispatch on to handle().
std::shared_ptr<const WrittenAnswer> ServiceHandler::keptAnswer(const Json::Value& /*request*/, bool /*withheld*/) {
  return nullptr;
}

ServiceCommandDispatcher& ServiceCommandDispatcher::getInstance() {
  static ServiceCommandDispatcher dispatcher;
  return dispatcher;
}

ServiceCommandDispatcher::ServiceCommandDispatcher() = default;
ServiceCommandDispatcher::~ServiceCommandDispatcher() = default;

void ServiceCommandDispatcher::addHandler(const std::string& action, ServiceHandler* handler) {
  // Takes ownership; registering an action again deletes the earlier handler.
  handlers_[action].reset(handler);
}

void ServiceCommandDispatcher::setAccessSettings(const AccessSettings& settings) { access_ = settings; }

ActionAccess ServiceCommandDispatcher::highestAccessOf(const tolvkit::platform::PeerIdentity& caller) const {
  // Goes from the strictest level down, so the first one granted is the highest.
  for (const ActionAccess access : {ActionAccess::kRootOnly, ActionAccess::kAdministrator}) {
    if (mayRun(caller, access, access_)) return access;
  }
  return ActionAccess::kAnyUser;
}

int ServiceCommandDispatcher::handleRequest(const Json::Value& request, Json::Value& reply,
                                            const tolvkit::platform::PeerIdentity& caller) {
  // With a null last argument, kept answers are not asked for and the reply is built anew.
  return dispatch(request, reply, caller, nullptr);
}

int ServiceCommandDispatcher::answerRequest(const Json::Value& request, const tolvkit::platform::PeerIdentity& caller,
                                            std::shared_ptr<const WrittenAnswer>& answer) {
  Json::Value reply;
  std::shared_ptr<const WrittenAnswer> kept;
  const int result = dispatch(request, reply, caller, &kept);
  // Set on failure too, so the caller has an answer to send whatever the result.
  answer = kept ? std::move(kept) : makeWrittenAnswer(std::move(reply));
  return result;
}

int ServiceCommandDispatcher::dispatch(const Json::Value& request, Json::Value& reply,
                                       const tolvkit::platform::PeerIdentity& caller,
                                       std::shared_ptr<const WrittenAnswer>* kept) {
  // Declared outside the try so that the catch blocks can name it; it is still empty if the
  // conversion itself raises.
  std::string action;
  try {
    if (!request.isObject() || !request.isMember("action")) {
      TOLV_LOG_ERROR("No action in request '%s'", Helper::toPeerLogText(request).c_str());
      return -1;
    }
    action = request["action"].asString();
    // The caller's rights first: what one who may not ask brings stays out of the log beyond a capped line.
    const ActionAccess access = accessOf(action);
    if (!mayRun(caller, access, access_)) {
      TOLV_LOG_ERROR("Permission denied: uid %u (pid %d) may not run action '%s'", caller.uid, caller.pid,
                     tolvkit::fmt::shownInLog(action).c_str());
      reply = Json::Value(Json::objectValue);
      reply["error"]["code"] = AgentBackup::CLIENT_ERROR_FORBIDDEN;
      reply["error"]["reason"] = "permission denied";
      return -1;
    }
    const auto found = handlers_.find(action);
    if (found == handlers_.end()) {
      TOLV_LOG_ERROR("No handler registered for action '%s'", tolvkit::fmt::shownInLog(action).c_str());
      return -1;
    }
    // True only for actions open to any user, asked by someone who may not see account details.
    // Stricter actions have passed their own check and are not stripped.
    const bool withheld = access == ActionAccess::kAnyUser && !seesAccountDetails(caller, access_);
    // The prototype stays untouched, and the clone is freed on each way out, raising included.
    const std::unique_ptr<ServiceHandler> handler(found->second->clone());
    if (kept != nullptr) {
      // The assignment is meant. A kept answer skips both handle() and withhold(), so the handler
      // itself has to choose one that fits the withheld flag.
      if ((*kept = handler->keptAnswer(request, withheld))) return 0;
    }
    // The reply goes out even when the handler raises: what the caller may not see leaves it first.
    const auto withhold = [&] {
      if (withheld) withholdPrivileged(action, request, reply);
    };
    int result = -1;
    try {
      result = handler->handle(request, reply);
    } catch (...) {
      withhold();
      // Passed on to the outer catch blocks, which log it with the action and return -1.
      throw;
    }
    withhold();
    // Zero and positive results both count as success and are reported as 0.
    if (result < 0) {
      TOLV_LOG_ERROR("Failed to handle request");
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("Failed to handle request of action '%s': %s", tolvkit::fmt::shownInLog(action).c_str(), e.what());
  } catch (...) {
    TOLV_LOG_ERROR("Failed to handle request of action '%s': unknown exception",
                   tolvkit::fmt::shownInLog(action).c_str());
  }
  return -1;
}

RunningTaskHandler::~RunningTaskHandler() = default;

int RunningTaskHandler::handle(BackupRestoreEvent& /*event*/) {
  TOLV_LOG_ERROR("Dummy handler");
  return 0;
}
