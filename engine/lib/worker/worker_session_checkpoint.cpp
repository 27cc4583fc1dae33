// The data session's share of a worker checkpoint: the request, entering and flushing, the
// report to the worker and the end with the stage statistics and the parked request's replay.
#include <tolvdedup-engine/worker/worker_session.h>

#include <optional>

#include <boost/asio/io_context.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

#include "worker_session_impl.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

// Indexed by the numeric value of CheckPointAction, so the order must follow the enum. An action
// added after WAIT_CLOSE_STREAM needs a name here and a new upper bound in toStr.
constexpr const char* kActionNames[] = {"NO_CHECKPOINT", "FLUSH_ONLY", "ENQUEUE_JOB", "NOT_OPEN_STREAM",
                                        "WAIT_CLOSE_STREAM"};

// The stage types the statistics lines print, in their order (the upload buffer is left out).
constexpr ModuleType kStatisticsOrder[] = {
    ModuleType::Chunking,         ModuleType::Buffering,   ModuleType::LastVersionDeduping, ModuleType::Deduping,
    ModuleType::Addressing,       ModuleType::Compressing, ModuleType::BufferingCompress,   ModuleType::Encrypting,
    ModuleType::BufferingEncrypt, ModuleType::Bucketing,   ModuleType::Uploading,           ModuleType::KorviUpdating,
    ModuleType::Composing};

}  // namespace

// A value outside the named range gets the fallback text instead of reading past the array.
const char* toStr(CheckPointAction action) {
  const int at = static_cast<int>(action);
  return at >= 0 && at <= static_cast<int>(CheckPointAction::WAIT_CLOSE_STREAM) ? kActionNames[at]
                                                                                : "unknown checkpoint action";
}

// On success nothing is answered here: checkpointDoneCB sends the answer later. A failure caught
// below is answered at once through resp, so the client is not left waiting. The stop flag is not
// touched.
void WorkerSession::checkpointCB(Request& rq, Response& rs, bool&) {
  auto& req = static_cast<RequestCmd::CheckPoint&>(rq);
  auto& resp = static_cast<ResponseCmd::CheckPoint&>(rs);
  try {
    if (_pImpl->hook.hasErr()) TOLV_THROW(ex::DedupEngine::InvalidStream, "worker process is already failed");
    _pImpl->hook.beforeExecCommand(CMD_CHECKPOINT);
    const std::string root = _pImpl->repoConst().posix_str();
    // The paths are compared as plain text: with a root of /repo, a request for /repo/ is refused.
    if (root != req.rootPath) {
      TOLV_THROW(ex::InvalidArgument, "bad parameter: cur_root_path[%s], req_root_path[%s]", root.c_str(),
                 req.rootPath.c_str());
    }
    TOLV_LOG_DEBUG("[CMD][%p] to do CheckPoint on Worker: [%s]", static_cast<void*>(this), req.rootPath.c_str());
    // The worker answers through the callback, possibly after this session has left the
    // server's list: the callback keeps the session alive.
    auto self = std::static_pointer_cast<WorkerSession>(shared_from_this());
    _pImpl->hook.doCheckPoint([self](std::exception_ptr e, uint64_t added) { self->checkpointDoneCB(e, added); },
                              req.isSyncFileSystem);
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
    doResponse(CMD_CHECKPOINT, std::current_exception(), resp);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[WorkerSession] unknown err[%s] \n", e.what());
    doResponse(CMD_CHECKPOINT, Parallel::ExceptionPreserve::unknownEptr(e), resp);
  }
}

// Builds its own response, because the one handed to checkpointCB may be gone by the time the
// worker calls back. The added size is filled in on failure too.
void WorkerSession::checkpointDoneCB(std::exception_ptr e, uint64_t repoAddSize) {
  ResponseCmd::CheckPoint resp;
  resp.repoAddSize = repoAddSize;
  doResponse(CMD_CHECKPOINT, std::move(e), resp);
}

// The return value tells the caller whether to wait. After ENQUEUE_JOB, done is kept and runs
// later through doResponseCheckpoint. After FLUSH_ONLY the stream is already committed, and done
// is dropped uncalled, as it is for the remaining actions and on a throw.
CheckPointAction WorkerSession::startCheckpoint(StepDoneFn done) {
  impl& s = *_pImpl;
  // Tested before the state, so a failed session throws even when it is already cancelled or
  // closed.
  if (s.sessionErr) TOLV_THROW(ex::DedupEngine::DedupException, "stream has error, failed to do checkpoint.");
  TOLV_LOG_DEBUG("[%s][%p] start doing checkpoint: status now [%s]", name().c_str(), static_cast<void*>(this),
                 toStr(s.state));
  switch (s.state) {
    case CANCEL:
    case CLOSED:
      TOLV_LOG_ERROR("skip checkpoint, has err[%d], state[%d], isDoneCheckpoint[%d] \n", s.sessionErr ? 1 : 0,
                     static_cast<int>(s.state), s.inCheckpoint ? 1 : 0);
      return CheckPointAction::WAIT_CLOSE_STREAM;
    case NOT_INITED: return CheckPointAction::NO_CHECKPOINT;
    // There is nothing to flush, so flushMode is not set. inCheckpoint still must be, since
    // endCheckpoint throws in this state without it.
    case NOT_OPENED: s.inCheckpoint = true; return CheckPointAction::NOT_OPEN_STREAM;
    case WRITING: break;
  }
  // inCheckpoint lasts until the checkpoint ends, flushMode until this stream's flush is over. A
  // stream that has flushed and waits for the end shows 1 and 0 here, and a second start is
  // refused.
  if (s.inCheckpoint || s.flushMode) {
    TOLV_THROW(ex::DedupEngine::DedupException, "already in checkpoint mode [%d], or flush mode [%d]",
               s.inCheckpoint ? 1 : 0, s.flushMode ? 1 : 0);
  }
  s.inCheckpoint = true;
  s.flushMode = true;
  try {
    // Queued jobs must finish first; noJobCB takes the first flush step once the chain is empty.
    if (s.chain->hasJob()) {
      s.stepDoneCB = std::move(done);
      return CheckPointAction::ENQUEUE_JOB;
    }
    const CheckPointAction action = stepCheckpoint();
    switch (action) {
      case CheckPointAction::FLUSH_ONLY:
        TOLV_LOG_INFO("[%s] no job in job chain,  just call done callback.", name().c_str());
        return action;
      case CheckPointAction::ENQUEUE_JOB:
        s.stepDoneCB = std::move(done);
        TOLV_LOG_DEBUG("[%s] wait for enqueue job done.", name().c_str());
        return action;
      default: TOLV_THROW(ex::DedupEngine::DedupException, "impossible case [%s]", DedupEngine::Worker::toStr(action));
    }
  } catch (...) {
    // Both flags go back, or a later no-job notice would carry on a checkpoint that the caller saw
    // fail, and the next start would be refused.
    s.inCheckpoint = false;
    s.flushMode = false;
    s.stepDoneCB = nullptr;
    throw;
  }
}

// One round of the flush. While flush_chain returns true, the caller has to wait for noJobCB to
// come back here; once it returns false, the stream is committed. For example, round one gives
// ENQUEUE_JOB, the chain drains, and round two gives FLUSH_ONLY.
CheckPointAction WorkerSession::stepCheckpoint() {
  impl& s = *_pImpl;
  if (!s.inCheckpoint) {
    TOLV_THROW(ex::DedupEngine::DedupException, "not in checkpoint mode, worker session have done already.");
  }
  if (!s.flushMode) {
    TOLV_THROW(ex::DedupEngine::DedupException, "[%s] checkpoint flush already done or stopped.", name().c_str());
  }
  // A stage error met during the flush stops the checkpoint here, ahead of the commit.
  if (s.sessionErr) std::rethrow_exception(s.sessionErr);
  TOLV_LOG_DEBUG("[%s]step doing checkpoint", name().c_str());
  const std::shared_ptr<Parallel::JobChain> chain = s.chain;
  StreamState& stream = s.getStreamState();
  if (flush_chain(chain, stream.streamId, s.collector)) return CheckPointAction::ENQUEUE_JOB;
  // A checkpoint that failed before its commit left the stream recorded as committed: this
  // one commits it again, keeping the id that the carried-out commit replaces.
  auto& committed = stream.engine.committedStreams;
  // If the earlier entry holds 7 as its first value, 7 is copied out before the erase invalidates
  // the iterator, and is written over the first value of the new entry after commit().
  std::optional<uint64_t> replaced;
  if (const auto earlier = committed.find(stream.streamId); earlier != committed.end()) {
    replaced = earlier->second.first;
    committed.erase(earlier);
  }
  stream.commit();
  if (replaced) committed[stream.streamId].first = *replaced;
  s.flushMode = false;
  return CheckPointAction::FLUSH_ONLY;
}

// A null pointer means success. An error is stored in the session before the callback runs, so the
// callback already finds the session failed. Without a stored callback, the error is just
// recorded.
void WorkerSession::doResponseCheckpoint(std::exception_ptr e) {
  if (e) setErr(e);
  if (_pImpl->stepDoneCB) _pImpl->stepDoneCB(this, e);
}

// Leaves checkpoint mode in one of two ways: an open or not yet opened stream goes on with its
// parked request, while a cancelled one takes up the cancel that had to wait.
void WorkerSession::endCheckpoint() {
  impl& s = *_pImpl;
  switch (s.state) {
    case NOT_OPENED:
      if (!s.inCheckpoint) TOLV_THROW(ex::DedupEngine::DedupException, "[WorkerSession] not doing checkpoint");
      break;
    case WRITING:
      if (!s.inCheckpoint) TOLV_THROW(ex::DedupEngine::DedupException, "[WorkerSession] not doing checkpoint");
      logStageStatistics();
      break;
    case CANCEL:
      // The checkpoint held the cancel back; its flush runs the normal way now.
      s.inCheckpoint = false;
      s.flushMode = false;
      s.stepDoneCB = nullptr;
      // A cancelled session's client is gone, so its parked request is dropped, not replayed.
      s.delayCmd = CMD_NONE;
      s.delayReq.reset();
      if (s.deleteAfterCheckpoint) {
        s.deleteAfterCheckpoint = false;
        deleteCloudStream();
      }
      if (isSessionDone()) return;
      // stepCancel refuses a session with an error, and stopped pools would never finish a flush,
      // so the end is reported directly.
      if (s.sessionErr || s.poolsStopped) {
        notifyProcessSessionDone();
        return;
      }
      // Set before stepCancel, which throws without it. If jobs are still queued, noJobCB finds
      // the flag and takes the step later.
      s.cancelFlush = true;
      if (!s.chain->hasJob()) stepCancel();
      return;
    case NOT_INITED:
    case CLOSED: TOLV_THROW(ex::DedupEngine::DedupException, "it's impossible that stream is NOT in checkpoint mode.");
  }
  try {
    replayParked();
  } catch (...) {
    s.flushMode = false;
    s.stepDoneCB = nullptr;
    throw;
  }
  s.flushMode = false;
  s.stepDoneCB = nullptr;
}

void WorkerSession::replayParked() {
  impl& s = *_pImpl;
  // Cleared before the replay; otherwise a parked close would meet delayRequestIfCheckpoint while
  // the session still counted as in a checkpoint.
  s.inCheckpoint = false;
  // A parked close depends on this order: closeStreamCB refuses a dirty stream with
  // NeedCheckpoint.
  s.dirty = false;
  const Command cmd = s.delayCmd;
  // The parking place is emptied before the command runs, so the same request cannot be replayed
  // twice.
  const std::shared_ptr<Request> parked = std::move(s.delayReq);
  s.delayCmd = CMD_NONE;
  s.delayReq.reset();
  if (cmd == CMD_NONE) {
    keepRecvCmdCB();
    return;
  }
  if (!parked) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  bool stop = false;
  execDelayReq(static_cast<int>(cmd), parked, stop);
  // A command that ends the receiving, as a close does, sets stop, and no further command is
  // awaited.
  if (!stop) keepRecvCmdCB();
}

void WorkerSession::logStageStatistics() {
  const impl& s = *_pImpl;
  const std::string root = s.repoConst().posix_str();
  const uint8_t streamId = s.getStreamState().streamId;
  try {
    const std::map<ModuleType, Parallel::SpeedInfo> speeds = Parallel::loadSpeed(s.repoConst(), streamId);
    std::string ratio[std::size(kStatisticsOrder)];
    std::string speed[std::size(kStatisticsOrder)];
    for (size_t at = 0; at < std::size(kStatisticsOrder); ++at) {
      const auto found = speeds.find(kStatisticsOrder[at]);
      // A stage without a record prints as a default SpeedInfo, so each position in the two arrays
      // is filled.
      const Parallel::SpeedInfo record = found == speeds.end() ? Parallel::SpeedInfo{} : found->second;
      ratio[at] = Parallel::strRatio(record);
      speed[at] = Parallel::strUnit(kStatisticsOrder[at], record.speed);
    }
    // The indexes follow kStatisticsOrder by hand: 5 is Compressing and 6 its buffer, 7 is
    // Encrypting and 8 its buffer. Reordering that table would put figures under the wrong names
    // in both lines.
    TOLV_LOG_INFO(
        "[RUNTIME_RATIO]][%s] chunking[%s], buffering[%s], last_version_deduping[%s], deduping[%s], addressing[%s], "
        "compressing(%s, buffer[%s]), encrypting(%s, buffer[%s]), bucketing[%s], uploading[%s], updating[%s], "
        "composition[%s]",
        name().c_str(), ratio[0].c_str(), ratio[1].c_str(), ratio[2].c_str(), ratio[3].c_str(), ratio[4].c_str(),
        ratio[5].c_str(), ratio[6].c_str(), ratio[7].c_str(), ratio[8].c_str(), ratio[9].c_str(), ratio[10].c_str(),
        ratio[11].c_str(), ratio[12].c_str());
    TOLV_LOG_INFO(
        "[SPEED_INFO][%s] chunking[%s/sec], buffering[%s/sec], last_version_deduping[%s/sec], deduping[%s/sec], "
        "addressing[%s/sec], compressing(%s/sec, buffer[%s/sec]), encrypting(%s/sec, buffer[%s/sec]), "
        "bucketing[%s/sec], uploading[%s/sec], updating[%s/sec], composition[%s/sec]",
        name().c_str(), speed[0].c_str(), speed[1].c_str(), speed[2].c_str(), speed[3].c_str(), speed[4].c_str(),
        speed[5].c_str(), speed[6].c_str(), speed[7].c_str(), speed[8].c_str(), speed[9].c_str(), speed[10].c_str(),
        speed[11].c_str(), speed[12].c_str());
  } catch (const ex::Exception& e) {
    TOLV_LOG_ERROR("failed to log speed of repo [%s], stream_id[%u] ", root.c_str(), static_cast<unsigned>(streamId));
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  }
}

void WorkerSession::commitServerBukID(uint64_t bucketId) {
  _pImpl->getStreamState().setServerCommitBukID(bucketId, true);
}

}  // namespace DedupEngine::Worker
