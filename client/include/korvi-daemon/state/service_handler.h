// Local requests: the handler of one action, the dispatcher that runs a fresh handler per
// request, and the base of the handlers that run one backup or restore task.
//
// Every request is a JSON object whose "action" names a registered handler; the handler fills the
// reply, which is sent whatever it holds (null when nothing was written). Failures are logged and
// reported as -1; no exception leaves the dispatcher.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <korvi-daemon/state/written_answer.h>

#include <korvi-daemon/state/request_access.h>

namespace Json {
class Value;
}  // namespace Json

namespace tolvkit::platform {
struct PeerIdentity;
}  // namespace tolvkit::platform

class BackupRestoreEvent;

// The code serving one action. Concrete handlers hold no data; clone() makes a new
// default-constructed instance of the same class, owned by the caller.
class ServiceHandler {
 public:
  virtual ServiceHandler* clone() const = 0;
  virtual ~ServiceHandler();
  // 0 or positive on success; negative on failure, usually after writing {"error": {"code": C}}.
  virtual int handle(const Json::Value& request, Json::Value& reply) = 0;
  // For answers asked for often and dearer to build than what they are made of is to read: the
  // answer handle() would give, with the caller's privileged parts withheld when `withheld`
  // (withholdPrivileged), possibly one kept from an earlier call whose inputs are all unchanged.
  // Raises as handle() does. Null when the handler keeps no answers (the default): handle() runs.
  virtual std::shared_ptr<const WrittenAnswer> keptAnswer(const Json::Value& request, bool withheld);
};

// Maps action names (exact, case-sensitive) to prototype handlers. The process has one, filled
// on the main thread at start-up and then read by that thread only: no lock.
class ServiceCommandDispatcher {
 public:
  static ServiceCommandDispatcher& getInstance();

  ServiceCommandDispatcher();
  ~ServiceCommandDispatcher();
  ServiceCommandDispatcher(const ServiceCommandDispatcher&) = delete;
  ServiceCommandDispatcher& operator=(const ServiceCommandDispatcher&) = delete;

  // Takes ownership of `handler` as the prototype of `action`, deleting an earlier one.
  void addHandler(const std::string& action, ServiceHandler* handler);
  void setAccessSettings(const AccessSettings& settings);

  // Runs a clone of the prototype of the request's action for `caller`: 0 when it succeeded,
  // -1 when the request has no action, the action has no handler, the caller may not run it
  // (the reply becomes {"error": {"code": 7, "reason": "permission denied"}}), the handler
  // failed or raised. Writes nothing into the reply but the refusal.
  int handleRequest(const Json::Value& request, Json::Value& reply, const tolvkit::platform::PeerIdentity& caller);
  // The same, answered as the reply with its text: `answer` is always set, to the reply as it
  // stands also on failure. A kept answer (ServiceHandler::keptAnswer) is given without handle().
  int answerRequest(const Json::Value& request, const tolvkit::platform::PeerIdentity& caller,
                    std::shared_ptr<const WrittenAnswer>& answer);

  // The highest class of actions `caller` may run, known before any request of it is read.
  ActionAccess highestAccessOf(const tolvkit::platform::PeerIdentity& caller) const;

 private:
  // handleRequest; with `kept`, a kept answer is taken into it instead of running handle().
  int dispatch(const Json::Value& request, Json::Value& reply, const tolvkit::platform::PeerIdentity& caller,
               std::shared_ptr<const WrittenAnswer>* kept);

  std::map<std::string, std::unique_ptr<ServiceHandler>> handlers_;
  AccessSettings access_;
};

// Base of the handlers that carry out one backup or restore task for the backup/restore worker,
// created per task.
class RunningTaskHandler {
 public:
  virtual ~RunningTaskHandler();
  // A result code the worker interprets. This base only logs "Dummy handler" and returns 0.
  virtual int handle(BackupRestoreEvent& event);
};
