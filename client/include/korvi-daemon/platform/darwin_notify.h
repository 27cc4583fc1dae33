// Darwin notifications: names that any process of the system posts (the login window's log-out,
// log-in and screen-lock announcements), received on a port whose registrations each get a
// token, and the run loop a receiver's thread waits on for them and for other event sources.
//
// A run loop and its sources belong to the thread that runs it, except stop(), which any thread
// may call. A port's registrations may be made and cancelled from any thread. Nothing throws;
// failures are results.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Platform {

// Something a run loop waits on and dispatches: a notification port, the power messages.
class RunLoopSource {
 public:
  virtual ~RunLoopSource();
};

class RunLoop {
 public:
  virtual ~RunLoop();
  // Sources are borrowed: the caller removes one before it ends.
  virtual void addSource(RunLoopSource& source) = 0;
  virtual void removeSource(RunLoopSource& source) = 0;
  // Dispatches the sources' events on the calling thread until stop() was called; returns at
  // once when it already was.
  virtual void run() = 0;
  virtual void stop() = 0;
};

// One port shared by registrations. Only the system's own posters are heard: a post from a
// process that is not privileged is dropped (logged), so no user can fake a log-out or a lock.
class NotifyPort {
 public:
  virtual ~NotifyPort();
  // Registers `name`: true and its token (never 0), or false when refused.
  virtual bool registerName(const std::string& name, int& token) = 0;
  // Ends a registration; an unknown token is ignored.
  virtual void cancel(int token) = 0;
  // A source that calls `handler` with the token of each registration a post matches, on the
  // thread of the run loop it is added to. The port outlives the source.
  virtual std::unique_ptr<RunLoopSource> makeSource(std::function<void(int token)> handler) = 0;
};

class DarwinNotify {
 public:
  virtual ~DarwinNotify();
  virtual std::unique_ptr<RunLoop> makeRunLoop() const = 0;
  // A new port, or nullptr (logged) when it cannot be made.
  virtual std::unique_ptr<NotifyPort> openPort() const = 0;
};

// The system's notifications. Linux has none of its own: the port is a root-only datagram socket
// (KORVI_NOTIFY_SOCKET, else /var/run/korvi-notify.sock below the platform root) whose datagrams
// are the posted names, as the stand-in world's notifyutil -p sends them; only senders of uid 0
// are heard. One port a process.
const DarwinNotify& systemDarwinNotify();
const DarwinNotify& currentDarwinNotify();
// Installs `notify` for the whole process (nullptr restores the system's) and returns the
// previously installed test object. The caller keeps it alive while installed. Tests only.
const DarwinNotify* setDarwinNotifyForTesting(const DarwinNotify* notify);

}  // namespace Platform
