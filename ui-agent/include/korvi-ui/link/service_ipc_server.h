// The desktop app's notification socket: a local socket of its own (korvi::ui::notificationSocketPath())
// on which a process may hand the app a notifications request, {"action": "notifications",
// "site_path": ..., "notifications": [...]}, framed as the daemon's requests are. The server's
// thread accepts one connection at a time, reads one request, answers {"success": true} when it
// is a notifications request (handed on unchanged as the hub's sigHandleNotifications) and
// {"success": false} otherwise.
//
// Only the app's own user and root are served; another user's process may connect (the socket is
// 0666, as other programs expect) but is answered {"success": false} unread, and logged. A request
// must arrive whole within the read bound and within the channel's size cap, so a client that
// stays silent or sends without end is dropped and the next one served.
//
// Lifecycle: construct and init() on the controller's thread, then start(); setAbort() (any
// thread) ends the loop within one readiness wait (3 s) or the exchange in progress, after which
// the socket file is gone. The destructor sets the abort flag and waits for the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <json/value.h>

#include <QtCore/QThread>

#include <korvi-daemon/ipc/domain_ipc.h>

namespace korvi::ui {

class ServiceIpcServer : public QThread {
  Q_OBJECT

 public:
  // How long a connected client may take to send its whole request.
  static constexpr std::chrono::milliseconds kDefaultReadBound{3000};

  explicit ServiceIpcServer(QObject* parent = nullptr);
  ~ServiceIpcServer() override;

  // Connects the signal to the hub, clears the abort flag and opens the socket (a stale file
  // removed first) with mode 0666. False, with the error "can't open port or socket, ipc broken"
  // logged, when the socket cannot be opened: the app then runs without the server (do not start
  // the thread).
  bool init();
  // Ends the loop; safe from any thread.
  void setAbort() { abort_.store(true); }
  // True, with sigHandleNotifications emitted, for a notifications request; false (logged) for a
  // request without "action" or with another one.
  bool handleAction(Json::Value& request);

  // A setting for tests: how long a client may take to send its request.
  void setReadBound(std::chrono::milliseconds bound) { readBound_ = bound; }

 signals:
  void sigHandleNotifications(const Json::Value& request);

 protected:
  void run() override;

 private:
  void serveOne();

  DomainIpc::IpcServer server_;
  std::string path_;
  std::atomic<bool> abort_{false};
  // Set by the loop once it closed the socket, so that the destructor leaves it alone.
  std::atomic<bool> loopEnded_{false};
  std::chrono::milliseconds readBound_ = kDefaultReadBound;
};

}  // namespace korvi::ui
