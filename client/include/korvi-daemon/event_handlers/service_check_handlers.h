// Short handlers that connect server requests, connection start-up and refreshes to services of
// the service core: "update_agent" runs the self-update, waiting for backups; "health_check" runs
// the crash-and-reboot check; "billing_user_info" brings the signed-in user's backup role in the
// held and stored connection record up to date with the service.
#pragma once

#include <functional>

#include <korvi-daemon/event_handlers/async_handler.h>
#include <korvi-daemon/helper/agent_updater.h>

class UpdateAgentHandler : public AsyncHandler {
 public:
  // AgentUpdater::updateAgent(true): Korvi::Agent::RetryUpdateLater while a backup is queued or
  // running; whatever else the updater throws leaves too.
  void handle(const AsyncEvent& event) override;
  // Tests only: a hook of this handler's own updater.
  void setSimulateFunction(AgentUpdater::SimulateType type, std::function<void()> hook);

 private:
  AgentUpdater updater_;
};

class HealthCheckHandler : public AsyncHandler {
 public:
  // What the check throws leaves handle().
  void handle(const AsyncEvent& event) override;
};

class GetBillingUserInfoHandler : public AsyncHandler {
 public:
  // A failed refresh is logged at debug level only; errors outside the tolvkit family leave.
  void handle(const AsyncEvent& event) override;

  // Nothing for "tolv" accounts; else one role query. A changed role is set in the held record
  // (only while the same device and account are held, so a sign-in meanwhile is kept) and
  // stored. Throws what the API client throws.
  void updateKorviUserRole();
};
