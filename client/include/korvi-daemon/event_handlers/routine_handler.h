// The handler of "routine": runs the periodic job its data's "subaction" names on the worker that
// took the event, until the service stops. The one job, "agent_info", tells the service every six
// hours which of the device's name, private address, agent and system versions changed since the
// device record last stored them.
//
// Errors: a failed report or record write is logged and retried in the next pass; only exceptions
// outside the tolvkit family (a mistyped event data member) leave handle().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvi-daemon/event_handlers/async_handler.h>

// A periodic job of one worker.
class Runner {
 public:
  explicit Runner(int workerId) : workerId_(workerId) {}
  virtual ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Returns when the service stops.
  virtual void run() = 0;

 protected:
  // `seconds` one-second sleeps, left before the next one once the service aborts.
  static void sleepFor(int seconds);
  int workerId() const { return workerId_; }

 private:
  int workerId_;
};

class AgentInfoRunner : public Runner {
 public:
  using Runner::Runner;
  // A report pass at once, then one after every 21600 one-second sleeps.
  void run() override;

  // The address reported of `ips`: the first IPv4, else the first; nullopt for none.
  static std::optional<std::string> chooseIp(const std::vector<std::string>& ips);
};

class RoutineHandler : public AsyncHandler {
 public:
  RoutineHandler();
  ~RoutineHandler() override;

  // Start and stop lines; in between the subaction's runner (none for an unknown subaction).
  void handle(const AsyncEvent& event) override;

 private:
  std::unique_ptr<Runner> runner_;
};
