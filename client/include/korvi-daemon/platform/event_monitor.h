// The user-session and power events the main loop acts on: log-out, screen lock and log-in. The
// monitor watches on a thread of its own between initialize and deinitialize; each check reports an
// event once and clears it.
//
// Thread-safety: initialize and deinitialize on one thread (the main thread); the checks from any.
#pragma once

namespace Platform {

class EventMonitor {
 public:
  virtual ~EventMonitor();

  // Starts watching when not yet watching; false when the set-up failed (no event is then
  // reported). Blocks until the watch runs or has failed.
  virtual bool initialize() = 0;
  // Stops watching and forgets pending events; nothing when not watching.
  virtual void deinitialize() = 0;
  // True once when a log-out was announced more than 15 s ago.
  virtual bool checkLogoutEvent() = 0;
  // True once after the screen was locked while the machine is not going to sleep.
  virtual bool checkScreenLockEvent() = 0;
  // True once after a user's desktop came up.
  virtual bool checkLoginEvent() = 0;
};

// The system's monitor: MacEventMonitor (mac_event_monitor.h) over this system's notifications and
// power messages (darwin_notify.h, system_power.h).
EventMonitor& systemEventMonitor();

// The monitor in use: the system's unless a test installed another.
EventMonitor& currentEventMonitor();

// Installs `monitor` for the whole process (nullptr restores the system's) and returns the
// previously installed test object. The caller keeps it alive while installed. Tests only.
EventMonitor* setEventMonitorForTesting(EventMonitor* monitor);

}  // namespace Platform
