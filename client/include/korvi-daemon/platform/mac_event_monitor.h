// The Mac's login and power events as the daemon follows them: on a thread of its own the monitor
// hears the login window's log-out, log-in and screen-lock notifications and the system power
// messages (sleep, wake, power-off, restart) and keeps them as flags that the main loop polls; the
// backup/restore worker asks proceedBackup() whether a task may start now (never while the Mac
// sleeps on battery). It allows every sleep and never vetoes one.
//
// Thread-safety: initialize and deinitialize on one thread (the main thread); the checks and
// proceedBackup from any. The callbacks run on the monitor thread; one mutex guards all event
// state. Nothing throws; set-up failures are logged and leave the monitor without events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <korvi-daemon/platform/darwin_notify.h>
#include <korvi-daemon/platform/event_monitor.h>
#include <korvi-daemon/platform/system_power.h>

namespace Platform {

class MacEventMonitor : public EventMonitor {
 public:
  inline static const char* const kLogoutNotification = "com.apple.system.loginwindow.logoutNoReturn";
  inline static const char* const kLoginNotification = "com.apple.system.loginwindow.desktopUp";
  inline static const char* const kScreenLockedNotification = "com.apple.sessionagent.screenIsLocked";

  // The process's monitor; it expects deinitialize to have joined its thread before exit.
  static MacEventMonitor& getInstance();

  // Starts the monitor thread unless it runs and waits, in pauses of 300 ms, until it listens or
  // has failed; true when it listens.
  bool initialize() override;
  // Stops and joins the monitor thread, releases what it set up and forgets every event; a new
  // initialize may follow.
  void deinitialize() override;
  // True once per log-out, when more than 15 s (steady clock) passed since the first log-out
  // notification not yet reported.
  bool checkLogoutEvent() override;
  bool checkLoginEvent() override;
  // True once per screen lock, and only while the Mac is awake; a wake forgets a pending lock.
  bool checkScreenLockEvent() override;
  // Whether a backup or restore may run now: always on mains power; on battery, or without
  // power-source information, only while the Mac is awake.
  bool proceedBackup();

  MacEventMonitor();
  ~MacEventMonitor() override;
  MacEventMonitor(const MacEventMonitor&) = delete;
  MacEventMonitor& operator=(const MacEventMonitor&) = delete;

 private:
  void portInitialize();
  void portDeinitialize();
  void notificationHandler(int token);
  void sleepCallBack(uint32_t messageType, intptr_t notificationId);
  void clear();

  std::thread monitor_;
  // Made and released by the monitor thread, except that deinitialize stops the loop and releases
  // the rest after the join.
  std::unique_ptr<RunLoop> runLoop_;
  std::unique_ptr<NotifyPort> port_;
  std::unique_ptr<RunLoopSource> portSource_;
  std::unique_ptr<PowerConnection> rootPort_;
  std::unique_ptr<RunLoopSource> notifySource_;
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};

  std::mutex mutex_;
  bool hasLogoffEvent_ = false;
  int64_t logoffTimeNanos_ = 0;  // steady clock
  bool hasLoginEvent_ = false;
  bool hasLockScreenEvent_ = false;
  bool isSleeping_ = false;
  int logoutToken_ = 0;
  int loginToken_ = 0;
  int screenLockedToken_ = 0;
};

}  // namespace Platform
