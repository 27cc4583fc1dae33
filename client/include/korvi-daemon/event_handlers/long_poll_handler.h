// The handler of "long_poll": keeps the daemon subscribed to its subject on the cloud notification
// channel for as long as the service runs, and turns every notify message into a "pull_event" job.
// On each new connection it marks the daemon connected and queues the first task updates; while
// connected it makes due the events that waited for the connection and drives the hourly device
// update and user-information refresh. It holds one asynchronous worker until the service aborts.
//
// Connection state is process-wide: the disconnect handler of every client, running on the NATS
// library's threads, marks the one shared flag that makes the loop rebuild its client.
//
// Errors: no private key, no connection record or an unreadable setting ("id", "native_login",
// "auth_fork") raise Korvi::Agent::ServiceAbort; a refused channel credential raises
// Korvi::Http::Unauthorized "nats server 401/403" at once. Any other connect failure is retried
// with back-off until it succeeds or the service aborts. A client that cannot be built (bad CA
// file) or a non-numeric main account id leaves as the standard exception.
#pragma once

#include <korvi-daemon/event_handlers/async_handler.h>

class LongPollHandler : public AsyncHandler {
 public:
  void handle(const AsyncEvent& event) override;

  // Queues a "pull_event" job and wakes a worker; what every notify message does.
  static void createPullEvent();
};
