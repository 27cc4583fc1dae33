// The system event behind an event-triggered backup ("trigger_event" of the daemon's activity logs). The
// same definition as the daemon's scheduling, which the desktop programs do not include.
#pragma once

#include <cstdint>

enum AgentTriggerEvent : int32_t {
  AGENT_TRIGGER_NONE = 0,
  AGENT_TRIGGER_SCREEN_LOCK = 1,
  AGENT_TRIGGER_LOGOUT = 2,
  AGENT_TRIGGER_STARTUP = 3,
};
