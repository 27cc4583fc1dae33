// One of the ten asynchronous-event workers: takes due events from the asynchronous event list one
// at a time, runs the handler made for the event's type and decides from the outcome whether the
// event is removed, returned for a later retry or kept for the reconnection. Errors that mean the
// device may no longer use the service stop the whole service with a stored stop code.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/client_error.h>

class AsyncHandler;
struct AsyncEvent;

namespace Korvi::Http {
class Exception;
}  // namespace Korvi::Http

class AsyncWorker {
 public:
  // Makes the handler of a type; null for a type without one. The worker owns what it returns.
  using HandlerFactory = std::function<AsyncHandler*(const std::string& type)>;

  // Handlers come from Helper::createAsyncHandler unless `factory` is given.
  explicit AsyncWorker(int id, HandlerFactory factory = {});

  // Thread body: returns once the service-abort flag is set. Never throws.
  void run();
  // One iteration's work: takes the next due event, runs its handler and settles the event by the
  // outcome; false when no event was due.
  bool runOne();

  // Whether an HTTP error is retried: 0 no, 1 yes after `wait` seconds (the event's backoff_times
  // incremented), 2 the event's two days of retries are over.
  static int handleEventRetry(const Korvi::Http::Exception& error, AsyncEvent& event, int& wait);

 private:
  void process(AsyncEvent& event);
  void handleFailure(AsyncEvent& event);
  // Records the stop code and raises the abort flag with `reason`.
  void stopService(ServiceAbortReason reason, AgentBackup::ClientError code);
  // An "update_agent" event is removed instead of stopping the service.
  void stopUnlessUpdateAgent(const AsyncEvent& event, const std::exception& error, ServiceAbortReason reason,
                             AgentBackup::ClientError code);

  int id_;
  HandlerFactory factory_;
};
