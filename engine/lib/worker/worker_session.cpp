#include <tolvdedup-engine/worker/worker_session.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <set>

#include <boost/asio/io_context.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/parallel/job_chain.h>
#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/util/profile.h>
#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/worker/shm_name.h>

#include "worker_session_impl.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

constexpr const char* kStateNames[] = {"NOT_INITED", "NOT_OPENED", "WRITING", "CANCEL", "CLOSED"};

}  // namespace

Json::Value toResponseJsonErr(const std::exception_ptr& e) {
  if (!e) return Json::Value("");
  try {
    std::rethrow_exception(e);
  } catch (const ex::Exception& known) {
    return known.toJson();
  } catch (...) {
    return ex::Exception("").toJson();
  }
}

const char* WorkerSession::toStr(SESSION_STATE state) {
  const int at = static_cast<int>(state);
  return at >= 0 && at <= CLOSED ? kStateNames[at] : "Unknown";
}

WorkerSession::WorkerSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback done,
                             const ThreadPoolList& pools, ModuleFilesCollector& collector, WorkerHook hook,
                             Parallel::Flags flags, BackupFileMode mode)
    : Session(false, std::move(io), std::move(done)),
      _pImpl(std::make_unique<impl>(pools, collector, std::move(hook), flags, mode)) {}

WorkerSession::~WorkerSession() {
  // The modules refer to the stream state, which goes with the private part.
  if (_pImpl->chain) _pImpl->chain->release();
}

void WorkerSession::init() { _pImpl->state = NOT_OPENED; }

void WorkerSession::refuse(std::exception_ptr error) { _pImpl->refusal = std::move(error); }

WorkerSession::SESSION_STATE WorkerSession::getState() const { return _pImpl->state; }

bool WorkerSession::hasStreamID() const { return _pImpl->streamState != nullptr; }

uint8_t WorkerSession::getStreamId() const { return _pImpl->getStreamState().streamId; }

tolvkit::AuthInfo WorkerSession::getAuth() const { return _pImpl->getStreamState().auth; }

std::string WorkerSession::name() const { return _pImpl->streamText(); }

StreamProgress WorkerSession::getBackupProgress() const {
  const StreamState& stream = _pImpl->getStreamState();
  const auto [transfer, delta] = stream.getLocalProgress();
  StreamProgress progress;
  progress.transferSize = transfer;
  progress.updatedSize = stream.uploadedBytes.load();
  progress.deltaSize = delta;
  return progress;
}

void WorkerSession::releaseBeforeExit() {
  _pImpl->writeShm.reset();
  // The chain's speed counters live in the worker's segment, which goes next.
  if (_pImpl->poolsStopped && _pImpl->chain) {
    _pImpl->chain->release();
    _pImpl->chain.reset();
  }
}

void WorkerSession::beforeExecCommand(Command cmd) {
  if (isSessionDone()) TOLV_THROW(ex::DedupEngine::InvalidStream, "stream is already closed");
  if (_pImpl->reading) {
    TOLV_THROW(ex::DedupEngine::DedupException, "It's reading now, any command[%s] is not allowed.", commandName(cmd));
  }
  const bool fileOpen = _pImpl->writer.file() != nullptr;
  switch (_pImpl->state) {
    case NOT_OPENED:
      if (cmd == CMD_OPEN_WORKER_STREAM) return;
      break;
    case WRITING:
      switch (cmd) {
        case CMD_CHECK_CONNECTION_ACCEPT:
        case CMD_CLOSE_WORKER_STREAM:
        case CMD_QUERY_SPEED: return;
        case CMD_OPEN:
          if (!fileOpen) return;
          TOLV_THROW(ex::DedupEngine::DedupException, "stream can not open file twice, state[%s], is_open_file[%d]",
                     toStr(_pImpl->state), 1);
        case CMD_WRITE_SHM:
        case CMD_CLOSE:
        case CMD_READ:
          if (fileOpen) return;
          TOLV_THROW(ex::DedupEngine::DedupException,
                     "stream is not ready for the request, state[%s], is_open_file[%d]", toStr(_pImpl->state), 0);
        default: break;
      }
      break;
    default: break;
  }
  TOLV_THROW(ex::DedupEngine::DedupException, "command [%s] is not allowed", commandName(cmd));
}

void WorkerSession::setErr(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const ex::Exception& known) {
    if (!isFatalErr(known)) return;
    _pImpl->sessionErr = e;
    _pImpl->hook.setErr(e);
  } catch (...) {
    // Handlers convert foreign exceptions before they answer; one arriving here is not recorded.
  }
}

bool WorkerSession::hasErr() const { return static_cast<bool>(_pImpl->sessionErr); }
std::exception_ptr WorkerSession::getErr() const { return _pImpl->sessionErr; }
void WorkerSession::clearErr() { _pImpl->sessionErr = nullptr; }

std::shared_ptr<Parallel::JobChain> WorkerSession::chainForTesting() const { return _pImpl->chain; }

void WorkerSession::continueRecvCmdCB() {
  switch (_pImpl->state) {
    case CANCEL:
    case CLOSED: TOLV_LOG_DEBUG("stream has been closed, skip recv command."); return;
    case WRITING:
      if (_pImpl->inCheckpoint) {
        TOLV_LOG_DEBUG("stream is doing checkpoint, skip recv command.");
        return;
      }
      keepRecvCmdCB();
      return;
    default: TOLV_THROW(ex::DedupEngine::DedupException, "it's impossible that stream is not opened.");
  }
}

void WorkerSession::registerReq(std::vector<RequestHandler>& handlers) {
  auto bind = [&handlers, this](Command cmd, std::shared_ptr<Request> req, std::shared_ptr<Response> resp,
                                void (WorkerSession::*handler)(Request&, Response&, bool&)) {
    RequestHandler& entry = handlers.at(static_cast<size_t>(cmd));
    entry.request = std::move(req);
    entry.response = std::move(resp);
    entry.reqRespHandler = [this, handler](Request& rq, Response& rs, bool& stop) { (this->*handler)(rq, rs, stop); };
    entry.handlerType = RequestHandler::REQ_RESP;
  };
  bind(CMD_CHECK_CONNECTION_ACCEPT, std::make_shared<RequestCmd::CheckConnectionAccept>(),
       std::make_shared<ResponseCmd::CheckConnectionAccept>(), &WorkerSession::checkConnectionAcceptCB);
  bind(CMD_OPEN_WORKER_STREAM, std::make_shared<RequestCmd::OpenWorkerStream>(),
       std::make_shared<ResponseCmd::OpenWorkerStream>(), &WorkerSession::openStreamCB);
  bind(CMD_CHECKPOINT, std::make_shared<RequestCmd::CheckPoint>(), std::make_shared<ResponseCmd::CheckPoint>(),
       &WorkerSession::checkpointCB);
  bind(CMD_CLOSE_WORKER_STREAM, std::make_shared<RequestCmd::CloseWorkerStream>(),
       std::make_shared<ResponseCmd::CloseWorkerStream>(), &WorkerSession::closeStreamCB);
  bind(CMD_OPEN, std::make_shared<RequestCmd::Open>(), std::make_shared<ResponseCmd::Open>(), &WorkerSession::openCB);
  bind(CMD_WRITE_SHM, std::make_shared<RequestCmd::WriteShm>(), std::make_shared<ResponseCmd::WriteShm>(),
       &WorkerSession::writeShmCB);
  bind(CMD_CLOSE, std::make_shared<RequestCmd::Close>(), std::make_shared<ResponseCmd::Close>(),
       &WorkerSession::closeCB);
  bind(CMD_READ, std::make_shared<RequestCmd::Read>(), std::make_shared<ResponseCmd::Read>(), &WorkerSession::readCB);
  bind(CMD_QUERY_SPEED, std::make_shared<RequestCmd::QuerySpeed>(), std::make_shared<ResponseCmd::QuerySpeed>(),
       &WorkerSession::querySpeedCB);
}

void WorkerSession::readReq(int cmd, ReadDone done, std::vector<RequestHandler>& handlers) {
  TOLV_LOG_DEBUG("command[%s]", commandName(cmd));
  const std::shared_ptr<Request> req = handlers.at(static_cast<size_t>(cmd)).request;
  auto deserializeAs = [&]<class T>() {
    asyncDeserialize(static_cast<T&>(*req),
                     [req, done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
  };
  switch (cmd) {
    case CMD_CHECK_CONNECTION_ACCEPT:
      return asyncDeserialize(static_cast<RequestCmd::CheckConnectionAccept&>(*req),
                              [req, done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
    case CMD_OPEN_WORKER_STREAM:
      return asyncDeserialize(static_cast<RequestCmd::OpenWorkerStream&>(*req),
                              [req, done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
    case CMD_CHECKPOINT:
      return asyncDeserialize(static_cast<RequestCmd::CheckPoint&>(*req),
                              [req, done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
    case CMD_CLOSE_WORKER_STREAM:
      return asyncDeserialize(static_cast<RequestCmd::CloseWorkerStream&>(*req),
                              [req, done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
    case CMD_OPEN: return deserializeAs.operator()<RequestCmd::Open>();
    case CMD_WRITE_SHM: return deserializeAs.operator()<RequestCmd::WriteShm>();
    case CMD_CLOSE: return deserializeAs.operator()<RequestCmd::Close>();
    case CMD_READ: return deserializeAs.operator()<RequestCmd::Read>();
    case CMD_QUERY_SPEED: return deserializeAs.operator()<RequestCmd::QuerySpeed>();
    default: TOLV_THROW(ex::DedupEngine::DedupException, "[WorkerSession] illegal comand: [%s]", commandName(cmd));
  }
}

template <class T>
bool WorkerSession::answerRefusal(Command cmd, T& resp, bool& isStopRecv) {
  if (!_pImpl->refusal) return false;
  doResponse(cmd, _pImpl->refusal, resp);
  isStopRecv = true;
  endSession();
  return true;
}

void WorkerSession::checkConnectionAcceptCB(Request&, Response& resp, bool& isStopRecv) {
  auto& response = static_cast<ResponseCmd::CheckConnectionAccept&>(resp);
  if (answerRefusal(CMD_CHECK_CONNECTION_ACCEPT, response, isStopRecv)) return;
  TOLV_LOG_INFO("[%s] Worker = check CONNECTION accepted", name().c_str());
  doResponse(CMD_CHECK_CONNECTION_ACCEPT, nullptr, response);
}

void WorkerSession::openStreamCB(Request& rq, Response& rs, bool& isStopRecv) {
  auto& req = static_cast<RequestCmd::OpenWorkerStream&>(rq);
  auto& resp = static_cast<ResponseCmd::OpenWorkerStream&>(rs);
  if (answerRefusal(CMD_OPEN_WORKER_STREAM, resp, isStopRecv)) return;
  try {
    beforeExecCommand(CMD_OPEN_WORKER_STREAM);
    if (delayRequestIfCheckpoint(CMD_OPEN_WORKER_STREAM, req)) {
      isStopRecv = true;
      return;
    }
    // The request carries the account's private key and the plain data key: only its names are logged.
    TOLV_LOG_ERROR("[%s][%s][%s][%p] Worker = open stream", req.streamName.c_str(), _pImpl->streamText().c_str(),
                   req.rootPath.c_str(), static_cast<void*>(this));
    _pImpl->hook.beforeExecCommand(CMD_OPEN_WORKER_STREAM);
    const tolvkit::AuthInfo auth(req.accountId, req.privateKey, req.ssoId, req.dedupToken, req.authFlags, req.maxRetry);
    std::unique_ptr<CryptoKeyWrap> keyWrap;
    if (!req.dataKey.empty()) {
      keyWrap = std::make_unique<CryptoKeyWrap>(req.keyId, req.keyCrc,
                                                std::make_unique<CryptoKey>(req.dataKey, req.encryptedKey));
    }
    auto [engine, allocator] = _pImpl->hook.checkAndLoadRepo(auth, keyWrap);
    if (!engine || !allocator) TOLV_THROW(ex::InvalidArgument, "bad parameter");
    // A stream state built before a failed attempt goes before its engine may change.
    _pImpl->streamState.reset();
    _pImpl->engineState = engine;
    _pImpl->streamState = std::make_unique<StreamState>(*engine, auth);
    std::unique_ptr<Parallel::PerformanceWriter> writer = allocator->alloc(_pImpl->streamState->streamId);
    if (_pImpl->flags & Parallel::FLAG_PROFILE) _pImpl->profile.start(Utils::Profile::MSG_SERVER_TOTAL);
    resp.streamId = _pImpl->streamState->streamId;
    const WriteSegment segment = prepareWriteStream(req, std::move(writer));
    resp.shmName = segment.name;
    resp.shmSize = segment.size;
    resp.slotLen = segment.slotLen;
    resp.readShmName = getSharedMemName(req.rootPath, engine->sessionId, resp.streamId) + "_readdata";
    resp.readShmSize = kReadShmSize;
    if (!engine->cryptoKey) TOLV_THROW(ex::Exception, "NO crypto key provide");
    StreamState& stream = *_pImpl->streamState;
    tolvkit::BucketSeqInfo seqInfo;
    seqInfo.availBucketId = stream.availBukID;
    seqInfo.streamId = stream.streamId;
    seqInfo.seqId = stream.sequenceId;
    const std::string plainKey(reinterpret_cast<const char*>(engine->cryptoKey->key()), engine->cryptoKey->keySize());
    stream.fileReader = std::make_shared<reader::BackupFileReader>(
        stream.auth, tolvkit::Path(req.rootPath), stream.streamId, resp.readShmName,
        static_cast<uint32_t>(resp.readShmSize), std::make_unique<DecryptKey>(plainKey), engine->cryptoKeyId,
        engine->repoConfig.uuid, seqInfo);
    // An answer may arrive after the session has gone.
    stream.fileReader->getDoneNotifier()->initJsonParam(&getIO(), [self = weak_from_this()](const Json::Value& result) {
      if (const std::shared_ptr<Session> session = self.lock())
        static_cast<WorkerSession&>(*session).readDoneCB(result);
    });
    resp.readToken = stream.fileReader->getKorviToken();
    _pImpl->state = WRITING;
    doResponse(CMD_OPEN_WORKER_STREAM, nullptr, resp);
  } catch (const std::exception&) {
    answerFailure(CMD_OPEN_WORKER_STREAM, resp);
  }
}

WorkerSession::WriteSegment WorkerSession::prepareWriteStream(const RequestCmd::OpenWorkerStream& req,
                                                              std::unique_ptr<Parallel::PerformanceWriter> writer) {
  if (req.streamName.empty()) TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd]", req.streamName.size());
  if (req.rootPath.empty()) TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd]", req.rootPath.size());
  StreamState& stream = _pImpl->getStreamState();
  EngineState& engine = stream.engine;
  WriteSegment segment{getSharedMemName(req.rootPath, engine.sessionId, stream.streamId), kWriteShmSize, kSlotLen};
  _pImpl->writeShm.reset();
  _pImpl->writeShm = std::make_unique<tolvkit::ScopedSharedMem>(segment.name, O_CREAT | O_EXCL | O_RDWR, 0600,
                                                                segment.size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
  const std::string repoRoot = engine.repository.getRoot().posix_str();
  if (req.rootPath != repoRoot) {
    TOLV_THROW(ex::InvalidArgument, "req share path[%s] should match [%s]", req.rootPath.c_str(), repoRoot.c_str());
  }
  Parallel::JobChain::Hook hook;
  boost::asio::io_context* io = &getIO();
  // The chain's notices are posted and may run after the session has gone.
  const std::weak_ptr<Session> self = weak_from_this();
  const auto live = [self]() { return std::static_pointer_cast<WorkerSession>(self.lock()); };
  hook.headSpace->init(io, [live] {
    if (const auto session = live()) session->continueRecvCmdCB();
  });
  hook.idle->init(io, [live] {
    if (const auto session = live()) session->noJobCB();
  });
  hook.detached->initIntParam(io, [live](int stageId) {
    if (const auto session = live()) session->detachDoneCB(stageId);
  });
  hook.error->initExcept(io, [live](std::exception_ptr e) {
    if (const auto session = live()) session->errCB(std::move(e));
  });
  if (_pImpl->chain) _pImpl->chain->release();
  _pImpl->chain = std::make_shared<Parallel::JobChain>(stream.streamId, hook, std::move(writer));
  _pImpl->attached = true;
  TOLV_LOG_DEBUG("prepare module: stream_name[%s]", _pImpl->streamText().c_str());
  for (const ModuleProperty& stage : modulesProperties(_pImpl->mode, engine.repoConfig)) {
    std::shared_ptr<Parallel::ThreadPool> pool;
    for (const auto& candidate : _pImpl->pools) {
      if (candidate->moduleType() == stage.type) {
        pool = candidate;
        break;
      }
    }
    if (!pool) {
      TOLV_THROW(ex::DedupEngine::InvalidStream, "cannot find thread pool for module[%s]", strModuleType(stage.type));
    }
    const int id = _pImpl->chain->then(createModule(stage.type, stream), pool, engine.memoryLimit.stageQueueCapacity);
    _pImpl->stageIds.insert(id);
  }
  return segment;
}

}  // namespace DedupEngine::Worker
