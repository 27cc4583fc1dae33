// The system event behind a backup ("trigger_event" of a backup task and its activity logs). Stands alone so that
// the desktop programs, which read it from the daemon's replies, share the one definition.
#pragma once

#include <cstdint>

enum AgentTriggerEvent : int32_t {
  AGENT_TRIGGER_NONE = 0,
  AGENT_TRIGGER_SCREEN_LOCK = 1,
  AGENT_TRIGGER_LOGOUT = 2,
  AGENT_TRIGGER_STARTUP = 3,
};
