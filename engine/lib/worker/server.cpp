#include <tolvdedup-engine/worker/server.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/peer_credentials.h>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/session.h>

#include "session_impl.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;
using boost::asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// A failed accept (descriptor exhaustion, say) is retried after this pause instead of at once.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Beside the socket's name, the name a listener is bound at until it listens.
constexpr const char* kBindingSuffix = ".bind";
// Starts of a listener whose socket a cleanup removed before it took its name, before the worker gives up.
constexpr int kBindRounds = 8;

void logFailure(const char* unknownText) {
  try {
    throw;
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("%s [%s]", unknownText, e.what());
  } catch (...) {
    TOLV_LOG_ERROR("%s", unknownText);
  }
}

// Only processes of the worker's own user may talk to it: the 0600 socket file is one guard, the
// kernel's record of who connected is the one a changed file mode or folder cannot get round.
void admitPeer(int fd) {
  const std::optional<tolvkit::platform::PeerIdentity> peer = tolvkit::platform::currentPeerCredentials().peerOf(fd);
  if (!peer) TOLV_THROW(ex::NoPerm, "[Server] refused a peer whose credentials cannot be read");
  if (peer->uid != ::geteuid()) {
    TOLV_THROW(ex::NoPerm, "[Server] refused a peer of uid[%u], pid[%d]", peer->uid, peer->pid);
  }
}

}  // namespace

// One listening socket in place of the placeholder file at `path`. It listens at a name of its own first and only
// then takes the placeholder's: a cleanup of dead sockets in another network namespace, which cannot see this one's
// bound sockets, judges a socket file by a connect, refused by a socket not listening yet as by a dead one's. One
// that removed the socket before it took the name makes it start again.
class AsyncListener {
 public:
  AsyncListener(std::string path, boost::asio::io_context& io) : path_(std::move(path)), acceptor_(io) {
    struct stat placeholder {};
    if (::lstat(path_.c_str(), &placeholder) != 0) ex::throwErrnoError(errno, "failed to find [%s]", path_.c_str());
    const std::string binding = path_ + kBindingSuffix;
    if (binding.size() > kMaxSocketPathBytes)
      ex::throwErrnoError(ENAMETOOLONG, "socket path too long [%s]", path_.c_str());
    for (int round = 1;; ++round) {
      // The name comes from the placeholder's, unique in a folder of this user's: what is there is a killed start's.
      if (::unlink(binding.c_str()) != 0 && errno != ENOENT)
        ex::throwErrnoError(errno, "failed to unlink [%s]", binding.c_str());
      acceptor_.open(stream_protocol());
      // Only this user may connect: the mode is set on the socket before bind creates the file.
      ::fchmod(acceptor_.native_handle(), 0600);
      acceptor_.bind(stream_protocol::endpoint(binding));
      if (::chmod(binding.c_str(), 0600) != 0 && errno != ENOENT)
        ex::throwErrnoError(errno, "failed to chmod [%s]", binding.c_str());
      acceptor_.listen(128);
      if (::rename(binding.c_str(), path_.c_str()) == 0) return;
      const int err = errno;
      error_code ignored;
      acceptor_.close(ignored);
      if (err != ENOENT || round == kBindRounds)
        ex::throwErrnoError(err, "failed to put the socket at [%s], round [%d]", path_.c_str(), round);
    }
  }
  ~AsyncListener() {
    ::unlink(path_.c_str());
    error_code ignored;
    acceptor_.close(ignored);
  }
  stream_protocol::acceptor& acceptor() { return acceptor_; }

 private:
  std::string path_;
  stream_protocol::acceptor acceptor_;
};

struct Server::impl {
  std::shared_ptr<boost::asio::io_context> ioContext = std::make_shared<boost::asio::io_context>();
  std::unique_ptr<AsyncListener> dataListener;
  std::unique_ptr<AsyncListener> controlListener;
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::unique_ptr<boost::asio::steady_timer> retryTimer;
  SessionList sessions;
  SessionList controlSessions;
  std::string controlSockFile;
  // Every session made, for closing those a pending completion still holds.
  std::vector<std::weak_ptr<Session>> created;
  bool shuttingDown = false;

  ~impl() {
    controlSessions.clear();
    sessions.clear();
    timer.reset();
    retryTimer.reset();
    controlListener.reset();
    dataListener.reset();
  }
};

Server::Server(const std::string& dataSockFile, const std::string& controlSockFile) : _pImpl(std::make_unique<impl>()) {
  _pImpl->controlSockFile = controlSockFile;
  try {
    TOLV_LOG_DEBUG("init sockfile: [%s]", dataSockFile.c_str());
    _pImpl->dataListener = std::make_unique<AsyncListener>(dataSockFile, *_pImpl->ioContext);
    if (!controlSockFile.empty()) {
      TOLV_LOG_DEBUG("init control sockfile: [%s]", controlSockFile.c_str());
      _pImpl->controlListener = std::make_unique<AsyncListener>(controlSockFile, *_pImpl->ioContext);
    }
  } catch (const std::exception& e) {
    const int err = errno;
    _pImpl.reset();
    ex::throwErrnoError(err, "failed to bind [%s], err[%s]", dataSockFile.c_str(), e.what());
  }
}

Server::~Server() {
  if (!_pImpl) return;
  // Pending completions hold their sessions and the sessions hold the io_context: close
  // every socket and let the aborted completions run so that nothing is left holding it.
  // The subclass is gone by now, so the callbacks below must not reach its operations.
  _pImpl->shuttingDown = true;
  error_code ignored;
  if (_pImpl->dataListener) _pImpl->dataListener->acceptor().close(ignored);
  if (_pImpl->controlListener) _pImpl->controlListener->acceptor().close(ignored);
  for (const auto& weak : _pImpl->created) {
    if (auto session = weak.lock()) session->privateImpl().sock.close(ignored);
  }
  if (_pImpl->timer) _pImpl->timer->cancel();
  if (_pImpl->retryTimer) _pImpl->retryTimer->cancel();
  _pImpl->controlSessions.clear();
  _pImpl->sessions.clear();
  _pImpl->ioContext->restart();
  _pImpl->ioContext->poll();
}

std::shared_ptr<boost::asio::io_context> Server::getIO() const { return _pImpl->ioContext; }
const Server::SessionList& Server::getSessions() const { return _pImpl->sessions; }
size_t Server::controlSessionCount() const { return _pImpl->controlSessions.size(); }

void Server::notifyAllSessionsDone() {
  _pImpl->controlSessions.clear();
  _pImpl->sessions.clear();
}

void Server::setup() {
  std::exception_ptr setupError;
  try {
    setNewSessionToWait(true);
    if (!_pImpl->controlSockFile.empty()) {
      TOLV_LOG_DEBUG("run control session: [%s]", _pImpl->controlSockFile.c_str());
      setNewControlSessionToWait(true);
    }
  } catch (const ex::Exception&) {
    setupError = std::current_exception();
  } catch (const std::exception& e) {
    setupError = Parallel::ExceptionPreserve::unknownEptr(e);
  }
  doBeforeRun(setupError);
}

void Server::run() { _pImpl->ioContext->run(); }

void Server::setTimer(std::function<void(const error_code&)> handler, int seconds) {
  if (!_pImpl->timer) _pImpl->timer = std::make_unique<boost::asio::steady_timer>(*_pImpl->ioContext);
  _pImpl->timer->expires_after(std::chrono::seconds(seconds));
  _pImpl->timer->async_wait(std::move(handler));
}

void Server::setNewSessionToWait(bool isFirst) { armWait(isFirst, false); }

void Server::setNewControlSessionToWait(bool isFirst) {
  if (!_pImpl->controlListener) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  armWait(isFirst, true);
}

void Server::armWait(bool isFirst, bool isControl) {
  auto session = createSession(
      _pImpl->ioContext, [this](Session* s) { sessionDoneCB(s); }, isFirst, isControl);
  (isControl ? _pImpl->controlSessions : _pImpl->sessions).push_back(session);
  std::erase_if(_pImpl->created, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  _pImpl->created.push_back(session);
  AsyncListener& listener = isControl ? *_pImpl->controlListener : *_pImpl->dataListener;
  listener.acceptor().async_accept(session->privateImpl().sock,
                                   [this, session](const error_code& ec) { handleAcceptCB(session, ec); });
}

void Server::handleAcceptCB(const std::shared_ptr<Session>& session, const error_code& ec) {
  if (_pImpl->shuttingDown) return;
  const bool isControl = session->isControlSession();
  TOLV_LOG_DEBUG("Accept. is control session:[%d] \n", isControl);
  if (ec) {
    TOLV_LOG_ERROR("[Server] failed to accept: [%s] \n", ec.message().c_str());
    // The never-started session would otherwise stay registered for ever.
    findAndRemoveSession(isControl ? _pImpl->controlSessions : _pImpl->sessions, session.get());
    if (ec == boost::asio::error::operation_aborted) return;
    return rearm(isControl, true);
  }
  try {
    admitPeer(session->privateImpl().sock.native_handle());
    beforeSessionStart(session);
    session->start();
  } catch (...) {
    // A refused or broken session ends alone; the worker keeps serving the others.
    logFailure("[Server] session failed to start: unknown err, remove it from server sessions \n");
    error_code ignored;
    session->privateImpl().sock.close(ignored);
    try {
      sessionDoneCB(session.get());
    } catch (...) {
      logFailure("[Server] session failed to start: unknown err, remove it from server sessions \n");
    }
  }
  rearm(isControl, false);
}

void Server::rearm(bool isControl, bool afterFailure) {
  auto arm = [this, isControl] {
    try {
      isControl ? setNewControlSessionToWait(false) : setNewSessionToWait(false);
    } catch (...) {
      logFailure("[Server] failed to create new session: unknown err \n");
      stopProcess();
    }
  };
  if (!afterFailure) return arm();
  if (!_pImpl->retryTimer) _pImpl->retryTimer = std::make_unique<boost::asio::steady_timer>(*_pImpl->ioContext);
  _pImpl->retryTimer->expires_after(kAcceptRetryPause);
  _pImpl->retryTimer->async_wait([arm](const error_code& ec) {
    if (!ec) arm();
  });
}

void Server::sessionDoneCB(Session* session) {
  if (session == nullptr) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  if (_pImpl->shuttingDown) return;
  try {
    SessionList& registry = session->isControlSession() ? _pImpl->controlSessions : _pImpl->sessions;
    if (!findAndRemoveSession(registry, session)) {
      TOLV_THROW(ex::DedupEngine::DedupException, "not found any session, stop service");
    }
  } catch (...) {
    logFailure("[Server] session failed to start: unknown err, remove it from server sessions \n");
    stopProcess();
  }
  TOLV_LOG_DEBUG("Session done: session count[%zd], control_session count [%zd] \n", _pImpl->sessions.size(),
                 _pImpl->controlSessions.size());
  if (_pImpl->sessions.size() == 1) TOLV_LOG_DEBUG("No Session exist");
}

bool Server::findAndRemoveSession(SessionList& registry, Session* session) {
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (it->get() != session) continue;
    beforeSessionRemove(*it);
    TOLV_LOG_DEBUG("remove session: [%p], isControlSession[%d], session count[%zd]", static_cast<void*>(session),
                   session->isControlSession(), registry.size() - 1);
    registry.erase(it);
    return true;
  }
  return false;
}

}  // namespace DedupEngine::Worker
