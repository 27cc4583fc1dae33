#include <tolvdedup-engine/worker/worker.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_atomic_fd.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/transfer_agent/transfer.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/util/profile.h>
#include <tolvdedup-engine/worker/control_session.h>
#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/worker/shm_name.h>
#include <tolvdedup-engine/worker/worker_lock.h>
#include <tolvdedup-engine/worker/worker_session.h>
#include <tolvdedup-engine/workflow/rollback.h>

#include "end_watch.h"
#include "worker_checkpoint.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

constexpr int kPoolFailureStatus = 1;
constexpr std::chrono::seconds kClientWatchPeriod{1};
// How long a worker whose clients are all gone lets its streams' cancels run before it ends them.
constexpr std::chrono::seconds kClientsGoneGrace{5};

void logLibraryError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  }
}

// `handler` runs only when its wait was not aborted and its worker (the holder of `alive`) still
// lives: a timer that had already expired, or a signal already caught, when the worker went is
// not aborted, and the server runs such a handler while it ends, after the worker's part is gone.
template <typename Handler>
auto whileAlive(const std::shared_ptr<bool>& alive, Handler handler) {
  return [alive = std::weak_ptr<bool>(alive), handler = std::move(handler)](const boost::system::error_code& error,
                                                                            auto... rest) {
    if (error == boost::asio::error::operation_aborted || alive.expired()) return;
    handler(error, rest...);
  };
}

}  // namespace

struct Worker::impl {
  impl(const std::shared_ptr<boost::asio::io_context>& io, std::string dataSock, std::string controlSock,
       const tolvkit::Path& root, BackupFileMode mode, Parallel::Flags flags)
      : firstClientTimer(*io),
        clientWatch(*io),
        flags(flags),
        dataSocket(std::move(dataSock)),
        controlSocket(std::move(controlSock)),
        mode(mode),
        root(root) {}

  WorkerSession& dataSession(const std::shared_ptr<Session>& session) const {
    auto* data = dynamic_cast<WorkerSession*>(session.get());
    if (data == nullptr) TOLV_THROW(ex::DedupEngine::DedupException, "Bad: null ptr");
    return *data;
  }
  EngineState& engine() const {
    if (!engineState) TOLV_THROW(ex::InvalidArgument, "bad parameter");
    return *engineState;
  }

  boost::asio::steady_timer firstClientTimer;
  boost::asio::steady_timer clientWatch;
  // Held by the worker alone; its handlers run only while it lives (whileAlive).
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::atomic<bool> endWatched{false};
  std::optional<std::chrono::steady_clock::time_point> clientsGoneSince;
  std::chrono::seconds firstClientWait = kFirstClientWait;
  // Whether the status names this worker (not a start-up error).
  bool published = false;
  Parallel::Flags flags;
  std::exception_ptr error;
  int streamCount = 0;
  std::unique_ptr<Parallel::PerformanceWriterAllocator> perfAllocator;
  ThreadPoolList threadPools;
  std::shared_ptr<EngineState> engineState;
  std::string dataSocket;
  std::string controlSocket;
  BackupFileMode mode;
  tolvkit::Path root;
  tolvkit::Path profilePath{"/@tmp/tpool.profile"};
  MemoryLimit memoryLimit;
  ExitFn exitFn;
  // Taken when the last stream leaves and held until the process ends, so that no client joins
  // a worker that is going away.
  std::unique_ptr<tolvkit::ScopedFlock> exitLock;
  std::unique_ptr<WorkerCheckpoint> checkpoint;
  // Off the io thread, which a call retrying a cloud that does not answer may hold for minutes.
  std::unique_ptr<EndWatch> endWatch;
};

Worker::Worker(const std::string& dataSockFile, const std::string& controlSockFile, const tolvkit::Path& root,
               BackupFileMode mode, Parallel::Flags flags)
    : Server(dataSockFile, controlSockFile),
      _pImpl(std::make_unique<impl>(getIO(), dataSockFile, controlSockFile, root, mode, flags)) {
  WorkerCheckpoint::Context context;
  context.io = getIO().get();
  context.root = root;
  context.engine = [this] { return _pImpl->engineState; };
  context.error = [this] { return _pImpl->error; };
  context.setErr = [this](std::exception_ptr e) { setErr(std::move(e)); };
  context.sessions = [this] {
    std::vector<std::shared_ptr<WorkerSession>> sessions;
    for (const auto& session : getSessions()) {
      if (session->isControlSession()) continue;
      auto data = std::dynamic_pointer_cast<WorkerSession>(session);
      if (!data) TOLV_THROW(ex::InvalidArgument, "bad parameter");
      sessions.push_back(std::move(data));
    }
    return sessions;
  };
  _pImpl->checkpoint = std::make_unique<WorkerCheckpoint>(std::move(context));
  reader::BackupDataBuffer::createBaseDir(root);
  _pImpl->endWatch =
      std::make_unique<EndWatch>([this](int signal) { endOnSignal(signal); }, [this] { endWithoutClients(); });
  watchClients();
}

Worker::~Worker() {
  _pImpl->endWatch.reset();
  _pImpl->alive.reset();
  stopPools();
  for (const auto& session : getSessions()) {
    if (auto* data = dynamic_cast<WorkerSession*>(session.get())) data->releaseBeforeExit();
  }
  notifyAllSessionsDone();
}

void Worker::stopPools() {
  for (const auto& pool : _pImpl->threadPools) pool->stop();
  for (const auto& session : getSessions()) {
    if (auto* data = dynamic_cast<WorkerSession*>(session.get())) data->poolsStopped();
  }
}

void Worker::setExitForTesting(ExitFn exitFn) { _pImpl->exitFn = std::move(exitFn); }
void Worker::setFirstClientWaitForTesting(std::chrono::seconds wait) { _pImpl->firstClientWait = wait; }
void Worker::setProfilePathForTesting(const tolvkit::Path& path) { _pImpl->profilePath = path; }

void Worker::setMemoryLimitForTesting(const MemoryLimit& limits) { _pImpl->memoryLimit = limits; }

const ThreadPoolList& Worker::threadPools() const { return _pImpl->threadPools; }

bool Worker::started() const { return _pImpl->published; }

std::vector<ModuleType> Worker::threadsType() const {
  std::vector<ModuleType> types;
  for (const auto& pool : _pImpl->threadPools) types.push_back(pool->moduleType());
  return types;
}

void Worker::sigHandler(const boost::system::error_code& error, int signal) {
  if (error) {
    TOLV_LOG_ERROR("error[%s] occurs !", error.message().c_str());
    return;
  }
  if (signal == SIGTERM || signal == SIGINT) {
    TOLV_LOG_ERROR("Get signal [%d], stop process", signal);
  } else {
    TOLV_LOG_ERROR("unexpected signal [%d]", signal);
  }
  stopProcess();
}

void Worker::endOnSignal(int signal) {
  // The io thread may be waiting in a call that retries for minutes: it is woken from here, and
  // the end bound starts now.
  endWithin(0);
  boost::asio::post(*getIO(), [this, alive = std::weak_ptr<bool>(_pImpl->alive), signal] {
    if (!alive.expired()) sigHandler(boost::system::error_code(), signal);
  });
}

void Worker::endWithoutClients() {
  TOLV_LOG_ERROR("every client left while the worker was held in a call, stop process");
  // The call's retries end; the io thread then meets the streams' ends and ends the process.
  endWithin(kClientsGoneStatus);
}

void Worker::watchClients() {
  _pImpl->clientWatch.expires_after(kClientWatchPeriod);
  _pImpl->clientWatch.async_wait(whileAlive(_pImpl->alive, [this](const boost::system::error_code&) {
    if (!clientsGone()) {
      _pImpl->clientsGoneSince.reset();
      return watchClients();
    }
    // A stream whose client left is cancelled and ends by itself, unless what it waits for never comes.
    const auto now = std::chrono::steady_clock::now();
    if (!_pImpl->clientsGoneSince) _pImpl->clientsGoneSince = now;
    if (now - *_pImpl->clientsGoneSince < kClientsGoneGrace) return watchClients();
    TOLV_LOG_ERROR("every client has been gone for [%lld] s and the streams still wait, stop process",
                   static_cast<long long>(kClientsGoneGrace.count()));
    endWithin(kClientsGoneStatus);  // before setErr, which stops the pools
    setErr(std::make_exception_ptr(TOLV_EXCEPTION(ex::Disconnect, "every client of the worker is gone")));
    exitProcess(kClientsGoneStatus);
  }));
}

bool Worker::clientsGone() const {
  if (_pImpl->streamCount == 0 || _pImpl->exitLock) return false;
  const std::vector<int> sockets = streamSockets();
  return !sockets.empty() && std::all_of(sockets.begin(), sockets.end(), peerGone);
}

std::vector<int> Worker::streamSockets() const {
  std::vector<int> sockets;
  for (const auto& session : getSessions()) {
    if (session->isControlSession() || session->isSessionDone()) continue;
    const auto* data = dynamic_cast<const WorkerSession*>(session.get());
    if (data == nullptr || data->getState() == WorkerSession::NOT_INITED) continue;
    sockets.push_back(session->nativeHandle());
  }
  return sockets;
}

void Worker::endWithin(int status) {
  if (_pImpl->exitFn || _pImpl->endWatched.exchange(true)) return;
  // Nobody waits for what the streams still send: a call retried for a service that is gone would hold the end.
  tolvkit::TransferAgent::enableAborted();
  std::thread([this, status] {
    std::this_thread::sleep_for(kEndBound);
    TOLV_LOG_ERROR("the worker did not end within [%lld] s, it ends without its pools",
                   static_cast<long long>(kEndBound.count()));
    // As endProcess, but nothing the ending thread may still use is released: the files go, the memory stays.
    ::unlink(_pImpl->dataSocket.c_str());
    ::unlink(_pImpl->controlSocket.c_str());
    removeLeftSharedMem(tolvkit::SHMDIRPATH.posix_str(), true);
    ::unlink((tolvkit::SHMDIRPATH.posix_str() + "/" + Parallel::get_shm_name(_pImpl->root)).c_str());
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
}

std::shared_ptr<Session> Worker::createSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback doneCallback,
                                               bool, bool isControl) {
  return isControl ? createControlSession(std::move(io), std::move(doneCallback))
                   : createWriteSession(std::move(io), std::move(doneCallback));
}

std::shared_ptr<Session> Worker::createControlSession(std::shared_ptr<boost::asio::io_context> io,
                                                      DoneCallback doneCallback) {
  TOLV_LOG_DEBUG("create control session - io: make shared [%p]", static_cast<void*>(io.get()));
  WorkerControlHook hook;
  hook.getConstRepo = [this]() -> const Repository& { return getConstRepo(); };
  hook.getBackupProgress = [this](uint8_t streamId) { return getBackupProgress(streamId); };
  hook.clearWorkingFiles = [this] { clearWorkingFiles(); };
  hook.changeUploadRate = [this](const std::vector<tolvkit::TimeRate>& rates) { changeUploadRate(rates); };
  hook.setErr = [this](std::exception_ptr e) { setErr(std::move(e)); };
  hook.hasErr = [this] { return hasErr(); };
  hook.beforeExecCommand = [this](Command cmd) { beforeExecCommand(cmd); };
  return std::make_shared<WorkerControlSession>(std::move(io), std::move(doneCallback), _pImpl->threadPools,
                                                std::move(hook), _pImpl->flags);
}

std::shared_ptr<Session> Worker::createWriteSession(std::shared_ptr<boost::asio::io_context> io,
                                                    DoneCallback doneCallback) {
  if (_pImpl->threadPools.empty()) prepareThreadPool();
  TOLV_LOG_DEBUG("create session - io: make shared [%p]", static_cast<void*>(io.get()));
  WorkerHook hook;
  hook.setErr = [this](std::exception_ptr e) { setErr(std::move(e)); };
  hook.hasErr = [this] { return hasErr(); };
  hook.checkAndLoadRepo = [this](const tolvkit::AuthInfo& auth, std::unique_ptr<CryptoKeyWrap>& keyWrap) {
    return checkAndLoadRepo(auth, keyWrap);
  };
  hook.beforeExecCommand = [this](Command cmd) { beforeExecCommand(cmd); };
  hook.doCheckPoint = [this](std::function<void(std::exception_ptr, uint64_t)> done, bool isSync) {
    _pImpl->checkpoint->doCheckPoint(std::move(done), isSync);
  };
  return std::make_shared<WorkerSession>(std::move(io), std::move(doneCallback), _pImpl->threadPools,
                                         _pImpl->checkpoint->collector(), std::move(hook), _pImpl->flags, _pImpl->mode);
}

void Worker::prepareThreadPool() {
  const RepoConfig config = loadRepoConfig(_pImpl->root);
  for (const ModuleProperty& stage : modulesProperties(_pImpl->mode, config)) {
    auto notify = std::make_shared<Parallel::Notify>();
    notify->initExcept(getIO().get(), [this](std::exception_ptr e) { threadPoolErrCB(std::move(e)); });
    _pImpl->threadPools.push_back(
        std::make_shared<Parallel::ThreadPool>(stage.type, stage.mode, stage.threads, notify, _pImpl->flags));
  }
}

void Worker::threadPoolErrCB(std::exception_ptr error) {
  TOLV_LOG_ERROR("critical error from threadpool, just stop worker");
  try {
    logLibraryError(error);
  } catch (const std::exception& e) {
    // A foreign failure is kept as an engine error: the process must still end as failed.
    TOLV_LOG_ERROR("[Server] unknown err \n");
    error = Parallel::ExceptionPreserve::unknownEptr(e);
  } catch (...) {
    TOLV_LOG_ERROR("[Server] unknown err \n");
    error = std::make_exception_ptr(ex::Exception(""));
  }
  setErr(error);
  exitProcess(kPoolFailureStatus);
}

void Worker::doBeforeRun(std::exception_ptr setupError) {
  if (setupError) {
    WorkerLock::setStatusError(_pImpl->root, setupError);
  } else {
    WorkerLock::setStatus(_pImpl->root, WorkerLock::Info(static_cast<int>(::getpid()), kProgramName, _pImpl->dataSocket,
                                                         _pImpl->controlSocket));
    _pImpl->published = true;
  }
  _pImpl->firstClientTimer.expires_after(_pImpl->firstClientWait);
  _pImpl->firstClientTimer.async_wait(
      whileAlive(_pImpl->alive, [this](const boost::system::error_code&) { endWithoutClient(); }));
}

void Worker::endWithoutClient() {
  // A stream came (the worker ends with its last one), or the last one left and it is ending.
  if (_pImpl->streamCount > 0 || _pImpl->exitLock) return;
  // As when the last stream leaves: a launcher that finds the worker after this meets the cleared status.
  _pImpl->exitLock = WorkerLock::lock(_pImpl->root);
  TOLV_LOG_ERROR("no stream came within [%lld] s of the start, stop process",
                 static_cast<long long>(_pImpl->firstClientWait.count()));
  if (_pImpl->published) WorkerLock::clearStatus(_pImpl->root);
  stopProcess();
}

void Worker::beforeSessionStart(std::shared_ptr<Session> session) {
  if (session->isControlSession()) return;
  WorkerSession& data = _pImpl->dataSession(session);
  if (_pImpl->streamCount == 0) {
    _pImpl->checkpoint->reset();
  } else if (_pImpl->streamCount >= kMaxStreams) {
    // The worker's own streams go on: only the new connection hears of the limit.
    auto refusal = TOLV_EXCEPTION(ex::Exception, "too many streams, already have [%d] streams.", _pImpl->streamCount);
    Json::Value params = refusal.getErrorParams();
    setNoneFatal(params);
    refusal._setErrorParams(params);
    TOLV_LOG_ERROR("%s", refusal.what());
    data.refuse(std::make_exception_ptr(refusal));
    return;
  }
  ++_pImpl->streamCount;
  _pImpl->firstClientTimer.cancel();
  data.init();
  if (_pImpl->checkpoint->running()) {
    _pImpl->checkpoint->admit(std::static_pointer_cast<WorkerSession>(session));
  }
}

void Worker::beforeSessionRemove(std::shared_ptr<Session> session) {
  if (!session) TOLV_THROW(ex::InvalidArgument, "Bad: null ptr");
  if (session->isControlSession()) return;
  WorkerSession& data = _pImpl->dataSession(session);
  // A session never admitted (refused, or waiting for a connection) was never counted.
  if (data.getState() == WorkerSession::NOT_INITED) return;
  // A session that leaves counts as done in a running checkpoint.
  if (_pImpl->checkpoint->running()) _pImpl->checkpoint->doCheckPointDoneCB(&data, nullptr);
  --_pImpl->streamCount;
  if (_pImpl->streamCount == 0) {
    _pImpl->exitLock = WorkerLock::lock(_pImpl->root);
    if (_pImpl->error) {
      TOLV_LOG_ERROR("Has error, skip to clear working files");
    } else if (_pImpl->engineState) {
      TOLV_LOG_ERROR("No error, clear working files");
      clearWorkingFiles();
    }
    WorkerLock::clearStatus(_pImpl->root);
    stopProcess();
    return;
  }
  if ((_pImpl->flags & Parallel::FLAG_PROFILE) && !_pImpl->threadPools.empty()) {
    // Every pool's profile, one after another, in one file that replaces the previous dump.
    std::string text;
    for (const auto& pool : _pImpl->threadPools) text += pool->name() + " " + pool->getProfile()->text();
    tolvkit::ScopedAtomicFd file(_pImpl->profilePath, O_WRONLY | O_CREAT | O_TRUNC);
    file.write(text.data(), text.size());
  }
}

void Worker::stopProcess() { exitProcess(0); }

void Worker::exitProcess(int status) {
  // The pools stop only once their stages return, which a call to a cloud that is gone may not do.
  endWithin(status);
  stopPools();
  for (const auto& session : getSessions()) {
    auto* data = dynamic_cast<WorkerSession*>(session.get());
    if (data == nullptr) continue;
    try {
      data->releaseBeforeExit();
    } catch (const ex::Exception& e) {
      TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
      break;
    } catch (...) {
      TOLV_LOG_ERROR("Release resource failed. [Unknown error]");
      break;
    }
  }
  if (status != 0 || _pImpl->error) rollBackAfterFailure();
  endProcess(status);
}

void Worker::rollBackAfterFailure() {
  // Nothing is written before the first stream loads the repository; a commit still under way
  // is left to the next start, which finishes or undoes it as after a crash.
  if (!_pImpl->engineState || _pImpl->checkpoint->running()) return;
  // What the failed streams wrote would otherwise hold its space (on a full disk, all of it)
  // until the next start rolls it back.
  try {
    TOLV_LOG_ERROR("Failed worker, roll the repository back [%s]", _pImpl->root.posix_str().c_str());
    checkAndRollback(_pImpl->root);
    deleteBackupTempDir(_pImpl->root);
    reader::BackupDataBuffer::removeBaseDir(_pImpl->root);
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR] roll back left to the next start", e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("roll back left to the next start: %s", e.what());
  }
}

void Worker::endProcess(int status) {
  if (_pImpl->exitFn) return _pImpl->exitFn(status);
  // No destructor runs past _Exit: the speed counters' segment is removed here. (A worker that
  // lives on, as in tests, keeps it until its chains, which write into it, are gone.)
  _pImpl->perfAllocator.reset();
  // Nor do the listeners' destructors: the socket files would stay behind in the shared socket folder.
  ::unlink(_pImpl->dataSocket.c_str());
  ::unlink(_pImpl->controlSocket.c_str());
  // Nor those of the streams' segments; their clients keep what they mapped.
  removeLeftSharedMem(tolvkit::SHMDIRPATH.posix_str(), true);
  // Pool, keep-alive and reader threads may still run: no static destructor may run under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

std::tuple<std::shared_ptr<EngineState>, Parallel::PerformanceWriterAllocator*> Worker::checkAndLoadRepo(
    const tolvkit::AuthInfo& auth, std::unique_ptr<CryptoKeyWrap>& keyWrap) {
  if (_pImpl->engineState) {
    if (!_pImpl->perfAllocator) TOLV_THROW(ex::InvalidArgument, "bad parameter");
    if (keyWrap && keyWrap->getKey() && !keyWrap->compare(_pImpl->engineState->cryptoKey.get())) {
      TOLV_THROW(ex::DedupEngine::DedupException, "crypto key DOES NOT match");
    }
    return {_pImpl->engineState, _pImpl->perfAllocator.get()};
  }
  // The load may retry a cloud that does not answer for minutes, with the io thread held: the sessions' sockets stay
  // open meanwhile, and a watch off that thread sees their clients leave.
  const auto watched = _pImpl->endWatch->watchPeers(streamSockets());
  checkAndRollback(_pImpl->root);
  _pImpl->engineState = std::make_shared<EngineState>(_pImpl->root, auth, std::move(keyWrap), _pImpl->memoryLimit);
  _pImpl->perfAllocator.reset();
  _pImpl->perfAllocator = std::make_unique<Parallel::PerformanceWriterAllocator>(_pImpl->root);
  return {_pImpl->engineState, _pImpl->perfAllocator.get()};
}

void Worker::setErr(std::exception_ptr error) {
  if (_pImpl->error) {
    TOLV_LOG_DEBUG("worker is already in error, skip setting error [%s] repeatly.",
                   tolvkit::fmt::to_string(toResponseJsonErr(_pImpl->error)).c_str());
    return;
  }
  stopPools();
  _pImpl->error = std::move(error);
  for (const auto& session : getSessions()) {
    auto* data = dynamic_cast<WorkerSession*>(session.get());
    if (data == nullptr || data->getState() == WorkerSession::NOT_INITED) continue;
    try {
      data->continueRecvCmdCB();
    } catch (const ex::Exception& e) {
      TOLV_LOG_DEBUG("[%s] not resumed: [%s]", data->name().c_str(), e.what());
    }
  }
}

bool Worker::hasErr() const { return static_cast<bool>(_pImpl->error); }

void Worker::beforeExecCommand(Command cmd) {
  const bool inCheckpoint = _pImpl->checkpoint->running();
  switch (cmd) {
    case CMD_NONE:
    case CMD_NOTIFY:
    case CMD_QUERY_WORKER_INFO:
    case CMD_QUERY_SPEED:
    case CMD_MAX:
      TOLV_THROW(ex::DedupEngine::DedupException, "[WorkerSession] illegal comand: [%d]", static_cast<int>(cmd));
    case CMD_OPEN_WORKER_STREAM:
      if (inCheckpoint) {
        TOLV_THROW(ex::DedupEngine::DedupException, "server is in checkpoint mode, skip cmd[%s]", commandName(cmd));
      }
      break;
    case CMD_CLOSE_WORKER_STREAM:
    case CMD_OPEN:
    case CMD_WRITE_SHM:
    case CMD_CLOSE:
    case CMD_READ:
      if (inCheckpoint) {
        TOLV_THROW(ex::DedupEngine::DedupException, "server is in checkpoint mode, can not do cmd[%s]",
                   commandName(cmd));
      }
      break;
    case CMD_COMPLETE_WORKER:
      if (inCheckpoint) {
        TOLV_THROW(ex::DedupEngine::DedupException, "server is in checkpoint mode, can not do complete worker");
      }
      return;
    default: break;
  }
  if (_pImpl->error) {
    TOLV_LOG_ERROR("server is already in error, skip cmd[%s]", commandName(cmd));
    std::rethrow_exception(_pImpl->error);
  }
}

const Repository& Worker::getConstRepo() const { return _pImpl->engine().repository; }

StreamProgress Worker::getBackupProgress(uint8_t streamId) {
  for (const auto& session : getSessions()) {
    auto* data = dynamic_cast<WorkerSession*>(session.get());
    if (data == nullptr) {
      TOLV_THROW(ex::Exception, "stream should not be NULL (stream id: [%d]).", static_cast<int>(streamId));
    }
    if (data->hasStreamID() && data->getStreamId() == streamId) return data->getBackupProgress();
  }
  TOLV_THROW(ex::NotFound, "No session found (stream id: [%d]).", static_cast<int>(streamId));
}

void Worker::clearWorkingFiles() {
  if (_pImpl->error) TOLV_THROW(ex::DedupEngine::DedupException, "there's error ==> skip clear temp files.");
  _pImpl->engine().clearWorkingFile();
}

void Worker::changeUploadRate(const std::vector<tolvkit::TimeRate>& rates) {
  _pImpl->engine().rateLimiter->setTimeRates(rates);
}

}  // namespace DedupEngine::Worker
