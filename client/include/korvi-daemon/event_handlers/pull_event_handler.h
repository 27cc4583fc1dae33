// The handler of "pull_event": asks the cloud service for the events pending for this device
// (sending back the server event ids already seen) and queues one asynchronous event per server
// event whose action it knows, waking a worker for each.
//
// Errors: a failed request leaves handle() as the API client's exception, nothing processed. An
// element of a type the JSON library cannot read ends the processing there (its standard
// exception): the elements before it stay queued.
#pragma once

#include <json/value.h>

#include <korvi-daemon/event_handlers/async_handler.h>

class PullEventHandler : public AsyncHandler {
 public:
  void handle(const AsyncEvent& event) override;

  // Queues the asynchronous events of `events` (an array of server events; null processes
  // nothing) in array order; an unknown action is logged and skipped. Returns 0.
  int processEventList(const Json::Value& events);
};
