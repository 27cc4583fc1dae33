// The engine worker's socket server: owns the worker's one io_context, listens on the
// data socket and, when given, the control socket, keeps one session waiting for the next
// connection on each, admits and starts accepted sessions and forgets them when they end.
// What a session does, and which sessions are admitted, is the subclass's business.
//
// Threading: after setup() everything runs on the thread that calls run(); the
// registries are unlocked and are walked on that thread only. The socket files are
// created 0600 in place of the placeholder files the worker's client made, and removed
// when the server is destroyed.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace DedupEngine::Worker {

class Session;

class Server {
 public:
  using SessionList = std::list<std::shared_ptr<Session>>;
  using DoneCallback = std::function<void(Session*)>;

  // Replaces each existing placeholder file by a listening socket; a missing one raises
  // FileNotExist "failed to bind [data path], err[..]". An empty control path: no control socket.
  Server(const std::string& dataSockFile, const std::string& controlSockFile);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Arms the first waits and reports the outcome through doBeforeRun.
  void setup();
  // Runs the io_context on the calling thread until no work remains.
  void run();
  std::shared_ptr<boost::asio::io_context> getIO() const;
  // The data sessions, the waiting one included.
  const SessionList& getSessions() const;
  size_t controlSessionCount() const;
  void notifyAllSessionsDone();
  // Arms the server's one timer; a wait still pending runs with operation-aborted.
  void setTimer(std::function<void(const boost::system::error_code&)> handler, int seconds);

  void setNewSessionToWait(bool isFirst);
  void setNewControlSessionToWait(bool isFirst);
  void sessionDoneCB(Session* session);

 protected:
  // A new, not yet started session on `io` whose end calls `doneCallback`; never null.
  virtual std::shared_ptr<Session> createSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback doneCallback,
                                                 bool isFirst, bool isControl) = 0;
  // Once, at the end of setup(): null, or the error that stopped it.
  virtual void doBeforeRun(std::exception_ptr setupError) = 0;
  // Refuses an accepted session by throwing; only that session is then closed.
  virtual void beforeSessionStart(std::shared_ptr<Session> session) = 0;
  // Called while the session is still registered; a throw keeps it registered.
  virtual void beforeSessionRemove(std::shared_ptr<Session> session) = 0;
  // After a failure the server cannot serve past (no new wait could be armed, the
  // registries are inconsistent).
  virtual void stopProcess() = 0;

 private:
  struct impl;
  void armWait(bool isFirst, bool isControl);
  void handleAcceptCB(const std::shared_ptr<Session>& session, const boost::system::error_code& ec);
  void rearm(bool isControl, bool afterFailure);
  bool findAndRemoveSession(SessionList& registry, Session* session);

  std::unique_ptr<impl> _pImpl;
};

}  // namespace DedupEngine::Worker
