/*
 * Answers the commands that arrive on a worker's control connection by calling the worker through
 * its hook. registerReq() sets up a request object, a response object and a handler per command;
 * readReq() deserializes into that request object, and the handler then works on the pair.
 * Handlers run their work inside serve(), which turns exceptions into an exception_ptr, and pass
 * it to doResponse(), which records it, reports fatal ones to the worker and writes the answer.
 * Statistics and completion end the session after their answer, while progress and rate requests
 * leave the connection open for more.
 */
#include <tolvdedup-engine/worker/control_session.h>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/worker/worker_session.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

// The answer's error text: the compact JSON of a core-family exception, a base exception
// with an empty message for anything else.
void markNotFatal(ex::Exception& e) {
  // The parameters are copied out, changed and set back. As `e` is a reference, the mark lands on
  // the exception being handled and travels with it.
  Json::Value params = e.getErrorParams();
  setNoneFatal(params);
  e._setErrorParams(params);
}

// Rethrowing is the way to see the type behind an exception_ptr. Anything outside the
// ex::Exception family carries no mark to read and counts as fatal.
bool isFatal(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const ex::Exception& e) {
    return isFatalErr(e);
  } catch (...) {
    return true;
  }
}

// T is a pair of request type and response type. The table must already be large enough for `cmd`,
// as operator[] does not check. The two objects are made once and serve again for later requests
// of the same command, so handlers must reset what an earlier answer left behind.
template <class T>
void addHandler(std::vector<RequestHandler>& handlers, Command cmd,
                std::function<void(Request&, Response&, bool&)> handler) {
  RequestHandler& h = handlers[cmd];
  h.request = std::make_shared<typename T::first_type>();
  h.response = std::make_shared<typename T::second_type>();
  h.reqRespHandler = std::move(handler);
  h.handlerType = RequestHandler::REQ_RESP;
  h.splitSize = 0;
}

}  // namespace

struct WorkerControlSession::impl {
  impl(const PoolList& pools, WorkerControlHook hook, Parallel::Flags flags)
      : pools(pools), hook(std::move(hook)), flags(flags) {}

  // Held by reference: the list must outlive the session, and a pool added later shows up in the
  // next statistics request.
  const PoolList& pools;
  WorkerControlHook hook;
  Parallel::Flags flags;
  // The latest failure of a request, fatal or not; a later success does not clear it.
  std::exception_ptr sessionErr;
};

WorkerControlSession::WorkerControlSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback done,
                                           const PoolList& pools, WorkerControlHook hook, Parallel::Flags flags)
    : Session(true, std::move(io), std::move(done)), _pImpl(std::make_unique<impl>(pools, std::move(hook), flags)) {}

// Defaulted here because impl must be a complete type where it is deleted.
WorkerControlSession::~WorkerControlSession() = default;

std::exception_ptr WorkerControlSession::getErr() const { return _pImpl->sessionErr; }

// The bound handlers hold a plain `this`, so they must not be called after the session is gone.
// The types paired here must match the casts in readReq() and in the callbacks.
void WorkerControlSession::registerReq(std::vector<RequestHandler>& handlers) {
  using namespace std::placeholders;
  addHandler<std::pair<RequestCmd::CompleteWorker, ResponseCmd::CompleteWorker>>(
      handlers, CMD_COMPLETE_WORKER, std::bind(&WorkerControlSession::completeWorkerCB, this, _1, _2, _3));
  addHandler<std::pair<RequestCmd::BackupProgress, ResponseCmd::BackupProgress>>(
      handlers, CMD_GET_BACKUP_PROGRESS, std::bind(&WorkerControlSession::getBackupProcessCB, this, _1, _2, _3));
  addHandler<std::pair<RequestCmd::ChangeUploadRate, ResponseCmd::ChangeUploadRate>>(
      handlers, CMD_CHANGE_UPLOAD_RATE, std::bind(&WorkerControlSession::changeUploadRateCB, this, _1, _2, _3));
  addHandler<std::pair<RequestCmd::GetWorkerStatistic, ResponseCmd::GetWorkerStatistic>>(
      handlers, CMD_GET_WORKER_STATISTICS, std::bind(&WorkerControlSession::getStatisticCB, this, _1, _2, _3));
}

void WorkerControlSession::readReq(int cmd, ReadDone done, std::vector<RequestHandler>& handlers) {
  TOLV_LOG_DEBUG("command[%s]", commandName(cmd));
  // at() checks the range: a negative command becomes a huge size_t and throws std::out_of_range.
  Request& request = *handlers.at(static_cast<size_t>(cmd)).request;
  switch (cmd) {
    case CMD_COMPLETE_WORKER:
      return asyncDeserialize(static_cast<RequestCmd::CompleteWorker&>(request), std::move(done));
    case CMD_GET_BACKUP_PROGRESS:
      return asyncDeserialize(static_cast<RequestCmd::BackupProgress&>(request), std::move(done));
    case CMD_CHANGE_UPLOAD_RATE:
      return asyncDeserialize(static_cast<RequestCmd::ChangeUploadRate&>(request), std::move(done));
    case CMD_GET_WORKER_STATISTICS:
      return asyncDeserialize(static_cast<RequestCmd::GetWorkerStatistic&>(request), std::move(done));
    default: TOLV_THROW(ex::DedupEngine::DedupException, "[WorkerControlSession] illegal comand: [%d]", cmd);
  }
}

// Regroups the records from pools to chains. With pools A and B, where chain 7 has a stage in both
// and chain 12 in B alone, the result is 7: [A, B] and 12: [B]; stages of a chain thus follow the
// order of the pool list.
StageStatistics WorkerControlSession::collectStatistic() const {
  StageStatistics stages;
  for (const auto& pool : _pImpl->pools) {
    const std::string& poolName = pool->name();
    for (const auto& record : pool->info()) {
      StageStatistic s;
      s.poolName = poolName;
      s.queueLength = record.queueLength;
      s.queueMemFull = record.moduleMemFull;
      s.moduleInfo = record.moduleInfo;
      s.busyWorkers = record.busyWorkerCount;
      s.workingJobs = record.workingCount;
      s.hasJob = record.hasJob;
      s.nextStageFull = record.nextStageFull;
      stages[record.chainName].push_back(std::move(s));
    }
  }
  return stages;
}

// Returns null on success, otherwise the error to put into the answer. Exceptions derived from
// neither ex::Exception nor std::exception pass through to the caller.
std::exception_ptr WorkerControlSession::serve(const std::function<void()>& work) {
  // A refusal of this request is the requester's business; the worker's own stored error,
  // rethrown while it holds one, keeps its mark.
  try {
    work();
    return nullptr;
  } catch (ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR][WorkerControlSession]", e);
    // An unset hasErr counts as no stored error; calling it unchecked would throw
    // std::bad_function_call. The mark is set before current_exception() so that the returned
    // error carries it.
    if (!(_pImpl->hook.hasErr && _pImpl->hook.hasErr())) markNotFatal(e);
    return std::current_exception();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[WorkerSession] unknown err[%s] \n", e.what());
    // Wrapped first, because a plain std::exception has no parameters to hold the mark. Rethrowing
    // the wrapper gives access to the object that `err` refers to, so marking it there changes
    // what is returned. The stored error is not consulted in this branch.
    std::exception_ptr err = Parallel::ExceptionPreserve::unknownEptr(e);
    try {
      std::rethrow_exception(err);
    } catch (ex::Exception& known) {
      markNotFatal(known);
    }
    return err;
  }
}

template <class T>
void WorkerControlSession::doResponse(Command cmd, std::exception_ptr err, T& response) {
  if (err) {
    // Every failure is kept for getErr(), but the worker hears of fatal ones only. A refusal that
    // serve() marked as not fatal therefore reaches the client without putting the worker into
    // error.
    _pImpl->sessionErr = err;
    if (isFatal(err)) _pImpl->hook.setErr(err);
    response.err = tolvkit::fmt::to_string(toResponseJsonErr(err));
  } else {
    // The response object is used again, so the text of an earlier failure would otherwise go out
    // with this success.
    response.err.clear();
  }
  respHeader.cmd = cmd;
  respHeader.flag = false;
  respHeader.rawCount = 0;
  // A failed write (the client left mid-answer) leaves here and ends only this session.
  syncSendResponse(response);
}

void WorkerControlSession::getStatisticCB(Request&, Response& response, bool& isStopRecv) {
  // Set before the work and the write, so it holds even if the write throws.
  isStopRecv = true;
  auto& answer = static_cast<ResponseCmd::GetWorkerStatistic&>(response);
  TOLV_LOG_DEBUG("Worker Session [GetWorkerStatistic]");
  std::exception_ptr err = serve([&] { answer.stages = collectStatistic(); });
  // When collecting throws, the assignment does not happen and `stages` could still hold an
  // earlier result.
  if (err) answer.stages.clear();
  doResponse(CMD_GET_WORKER_STATISTICS, err, answer);
  endSession();
}

// Leaves the stop flag alone, so the client can send further requests on this connection.
void WorkerControlSession::getBackupProcessCB(Request& request, Response& response, bool&) {
  auto& ask = static_cast<RequestCmd::BackupProgress&>(request);
  auto& answer = static_cast<ResponseCmd::BackupProgress&>(response);
  std::exception_ptr err = serve([&] {
    // The hook may refuse by throwing; the progress is then not asked for and the error becomes
    // the answer.
    _pImpl->hook.beforeExecCommand(CMD_GET_BACKUP_PROGRESS);
    const StreamProgress progress = _pImpl->hook.getBackupProgress(ask.streamId);
    answer.transferSize = progress.transferSize;
    answer.updatedSize = progress.updatedSize;
    answer.deltaSize = progress.deltaSize;
  });
  doResponse(CMD_GET_BACKUP_PROGRESS, err, answer);
}

void WorkerControlSession::changeUploadRateCB(Request& request, Response& response, bool&) {
  auto& ask = static_cast<RequestCmd::ChangeUploadRate&>(request);
  auto& answer = static_cast<ResponseCmd::ChangeUploadRate&>(response);
  std::exception_ptr err = serve([&] {
    _pImpl->hook.beforeExecCommand(CMD_CHANGE_UPLOAD_RATE);
    // The hook takes a vector, so the requested rates are copied over in their order.
    _pImpl->hook.changeUploadRate(std::vector<tolvkit::TimeRate>(ask.rates.begin(), ask.rates.end()));
  });
  doResponse(CMD_CHANGE_UPLOAD_RATE, err, answer);
}

// SkipAction, from either the check or the clearing, counts as success: the client gets an empty
// error. Other exceptions go on to serve() and are answered as errors. The session ends in both
// cases, after the answer is written.
void WorkerControlSession::completeWorkerCB(Request&, Response& response, bool& isStopRecv) {
  isStopRecv = true;
  auto& answer = static_cast<ResponseCmd::CompleteWorker&>(response);
  std::exception_ptr err = serve([&] {
    try {
      _pImpl->hook.beforeExecCommand(CMD_COMPLETE_WORKER);
      TOLV_LOG_INFO("[CMD] Complete Worker: [%s], remove remaining temp files",
                    _pImpl->hook.getConstRepo().getRoot().posix_str().c_str());
      _pImpl->hook.clearWorkingFiles();
    } catch (const ex::DedupEngine::SkipAction&) {
      TOLV_LOG_DEBUG("[CMD] Skip doing Complete Worker");
    }
  });
  doResponse(CMD_COMPLETE_WORKER, err, answer);
  endSession();
}

void WorkerControlSession::endSession() {
  // Keeps a second call from announcing the end of the session twice.
  if (isSessionDone()) {
    TOLV_LOG_ERROR("session has been end.");
    return;
  }
  TOLV_LOG_DEBUG("end worker control session");
  notifyProcessSessionDone();
}

}  // namespace DedupEngine::Worker
