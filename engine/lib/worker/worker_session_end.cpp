// How a data session's stream ends: the close, the cancel when the client is gone, a stage's
// error on its way to the client, and the chain leaving the stage pools before the session
// reports its end. Nothing here may leave a notification handler as an exception: the I/O
// loop serves every stream of the worker.
#include <tolvdedup-engine/worker/worker_session.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/backup_agent.h>

#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/workflow/rollback.h>

#include "worker_session_impl.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

// A stage type without a speed record is absent from the result rather than counted as zero. The
// waiting count is narrowed to 32 bits.
std::map<ModuleType, int32_t> get_job_counts(const std::map<ModuleType, Parallel::SpeedInfo>& speeds) {
  std::map<ModuleType, int32_t> counts;
  for (const auto& [type, info] : speeds) counts[type] = static_cast<int32_t>(info.jobWaiting);
  return counts;
}

// Logs a library exception once per session: errLogged is shared by the handlers that call this,
// so a second one, even a different one, is passed over. Other exceptions are logged each time,
// without their text.
void WorkerSession::logUnanswered(const std::exception& e) {
  if (const auto* known = dynamic_cast<const ex::Exception*>(&e)) {
    if (_pImpl->errLogged) return;
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, ("[ERROR][" + _pImpl->streamText() + "]").c_str(), *known);
    _pImpl->errLogged = true;
    return;
  }
  TOLV_LOG_ERROR("[WorkerSession] unknown err \n");
}

// A successful close sends no answer here. It starts the detach, and detachDoneCB answers when the
// last stage has left the pools.
void WorkerSession::closeStreamCB(Request&, Response&, bool& isStopRecv) {
  impl& s = *_pImpl;
  // Set first, so that receiving stops on each path below, including a refused close and a parked
  // one.
  isStopRecv = true;
  TOLV_LOG_DEBUG("[%s] Worker: close stream", name().c_str());
  try {
    if (isSessionDone()) TOLV_THROW(ex::DedupEngine::InvalidStream, "session is already closed");
    beforeExecCommand(CMD_CLOSE_WORKER_STREAM);
    // This comes before the state changes: a parked close must leave the stream in WRITING,
    // because endCheckpoint throws for a CLOSED one.
    if (delayRequestIfCheckpoint(CMD_CLOSE_WORKER_STREAM, RequestCmd::CloseWorkerStream())) return;
    s.hook.beforeExecCommand(CMD_CLOSE_WORKER_STREAM);
    // From here on a failure finds the state CLOSED, so endClosedSession can detach the chain
    // before answering. A throw from the lines above leaves the state as it was, and the answer
    // goes out directly.
    s.state = CLOSED;
    if (s.sessionErr) {
      endClosedSession(s.sessionErr);
      return;
    }
    // A finished checkpoint clears dirty in replayParked, so a close that follows it passes. A
    // refused close still ends the session, with this error in the answer.
    if (s.dirty) TOLV_THROW(ex::DedupEngine::NeedCheckpoint, "should do checkpoint before stream closed");
    TOLV_LOG_DEBUG("[%s] Worker = finish job chain [%s], io[%p], session ptr[%p]", name().c_str(),
                   s.chain ? s.chain->getName().c_str() : "", static_cast<void*>(&getIO()), static_cast<void*>(this));
    // finish() comes before the detach. If jobs are still queued, detachFromThreadPool returns
    // without detaching, and noJobCB tries again when the chain is empty.
    s.chain->finish();
    s.detachFromThreadPool();
    if (s.flags & Parallel::FLAG_PROFILE) s.profile.end(Utils::Profile::MSG_SERVER_TOTAL);
  } catch (const ex::Exception& e) {
    logUnanswered(e);
    endClosedSession(std::current_exception());
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[WorkerSession] unknown err \n");
    endClosedSession(Parallel::ExceptionPreserve::unknownEptr(e));
  }
}

void WorkerSession::endClosedSession(std::exception_ptr e) {
  impl& s = *_pImpl;
  // A refused or failed close still ends the session. Its chain leaves the pools first, the answer following the
  // detach: an attached chain and its pools hold each other, so neither would ever be freed.
  if (s.state == CLOSED && s.attached && s.chain) {
    // Kept for detachDoneCB, which sends the answer later and prefers this error to sessionErr.
    s.closeErr = std::move(e);
    s.detachFromThreadPool();
    return;
  }
  // Reached when the session never got to CLOSED, or when there is no attached chain to wait for.
  doResponseSessionDone(CMD_CLOSE_WORKER_STREAM, std::move(e));
}

// The last step of a closed session. With or without a client to answer, and even when sending
// fails, it goes on to notifyProcessSessionDone; otherwise the worker would go on counting the
// session as running.
void WorkerSession::doResponseSessionDone(Command cmd, std::exception_ptr e) {
  if (_pImpl->disconnected) {
    TOLV_LOG_ERROR("[%s] already disconnected, skip response[%s]", name().c_str(), commandName(cmd));
    notifyProcessSessionDone();
    return;
  }
  ResponseCmd::CloseWorkerStream resp;
  if (e) {
    setErr(e);
    resp.err = tolvkit::fmt::to_string(toResponseJsonErr(e));
  }
  respHeader.cmd = cmd;
  respHeader.flag = false;
  try {
    syncSendResponse(resp);
  } catch (const ex::Exception& failure) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", failure);
  } catch (const std::exception& failure) {
    TOLV_LOG_ERROR("failed to send response [%s], exception[%s], just stop", commandName(cmd), failure.what());
  }
  notifyProcessSessionDone();
}

// May be called repeatedly. A chain with jobs is left attached for a later call from noJobCB, and
// one already detaching is skipped.
void WorkerSession::impl::detachFromThreadPool() {
  if (!attached) {
    TOLV_LOG_DEBUG(
        "[WorkerSession] not attach threadpool yet ==> skip it, error occurs before preparing stream or during "
        "detaching.\n");
    return;
  }
  if (chain->hasJob()) return;
  // Cleared before detach(), so a call that arrives while the stages are leaving returns at the
  // first check.
  attached = false;
  chain->detach();
}

// Called once for each stage that has left. With stage ids 3 and 5, the notice for 3 just shrinks
// the set; the one for 5 empties it and ends the session. An unknown id throws, and the catch
// below keeps that inside the handler.
void WorkerSession::detachDoneCB(int stageId) {
  impl& s = *_pImpl;
  try {
    const size_t removed = s.stageIds.erase(stageId);
    if (removed != 1) {
      TOLV_THROW(ex::DedupEngine::DedupException, "stageId doesn't exist or not just one entry: [%s, %d], ret=%d",
                 s.chain ? s.chain->getName().c_str() : "", stageId, static_cast<int>(removed));
    }
    if (!s.stageIds.empty()) return;
    TOLV_LOG_DEBUG("[%s] all stages are detached. unexpected_shutdown[%d], state[%s], this[%p]", name().c_str(),
                   s.disconnected ? 1 : 0, toStr(s.state), static_cast<void*>(this));
    switch (s.state) {
      case CANCEL:
        // The session may have reported its end during the detach, through errCB or
        // afterPoolsStopped, and must not do so twice.
        if (!isSessionDone()) notifyProcessSessionDone();
        return;
      case CLOSED:
        TOLV_LOG_DEBUG("[%s]detach done and close stream done: err[%d]", s.chain->getName().c_str(),
                       s.sessionErr ? 1 : 0);
        // closeErr says why the close itself failed, for example NeedCheckpoint, and so goes
        // first. With both pointers null the client is told of success.
        if (!isSessionDone()) doResponseSessionDone(CMD_CLOSE_WORKER_STREAM, s.closeErr ? s.closeErr : s.sessionErr);
        return;
      default:
        TOLV_THROW(ex::DedupEngine::DedupException,
                   "it's impossible that stream is in state [%s] here. Detach threadpool should be triggerred by "
                   "close worker stream or disconnect [%s, %d]",
                   toStr(s.state), s.chain ? s.chain->getName().c_str() : "", stageId);
    }
  } catch (const std::exception& e) {
    logUnanswered(e);
  }
}

// Handles a lost connection: the cloud stream is deleted, or marked for deletion after a running
// checkpoint, and then the local stream is cancelled.
void WorkerSession::endSession() {
  impl& s = *_pImpl;
  if (isSessionDone()) {
    TOLV_LOG_DEBUG("session has been end, disconnect is allowed.");
    return;
  }
  // Without stream state there is nothing to delete or roll back, and doDisconnectCancel would
  // throw for a session that was never initialised.
  if (!s.streamState) {
    TOLV_LOG_ERROR(
        "[INFO] skip deleting not initialized session, maybe pipe socket connected by unknown client during backing "
        "up in Windows.");
    notifyProcessSessionDone();
    return;
  }
  StreamState& stream = *s.streamState;
  if (s.inCheckpoint) {
    // The checkpoint's service call may be running: the recorder takes one command at a time.
    s.deleteAfterCheckpoint = true;
  } else {
    deleteCloudStream();
  }
  // The count line only informs: the cancel follows whatever it meets.
  std::string counts;
  try {
    for (const auto& [type, count] : get_job_counts(Parallel::loadSpeed(s.repoConst(), stream.streamId))) {
      counts += std::string(strModuleType(type)) + ":[" + std::to_string(count) + "], ";
    }
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[%s] no job counts: [%s]", name().c_str(), e.what());
  }
  TOLV_LOG_ERROR(
      "[%s] Just end session. Disconnect when receiving data, client maybe cancel the stream, coredump or been "
      "killed, shutdown the worker session, Job counts in queue: [%s]",
      name().c_str(), counts.c_str());
  doDisconnectCancel();
}

// Failures are logged and go no further, so that the local cancel still follows when the service
// cannot be reached.
void WorkerSession::deleteCloudStream() {
  const StreamState& stream = _pImpl->getStreamState();
  try {
    // The lambda refers to this local copy, so it must run before streamDelete returns. Keeping it
    // for later would leave a dangling reference.
    const tolvkit::AuthInfo auth = stream.auth;
    SuspendResume::KorviSuspendResume* recorder = stream.engine.suspendResume.get();
    if (recorder == nullptr) TOLV_THROW(ex::InvalidArgument, "bad parameter");
    recorder->streamDelete(auth.dedupToken,
                           [&auth] { tolvkit::KorviBackupAgent::deleteStream(tolvkit::AuthInfo(auth)); });
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to delete stream err[%s]", e.what());
  }
}

void WorkerSession::doDisconnectCancel() {
  impl& s = *_pImpl;
  // A second disconnect, or one after the session's end, changes nothing.
  if (s.disconnected || isSessionDone()) return;
  // Set before the state is looked at: doResponseSessionDone reads it and skips an answer that
  // nobody would receive.
  s.disconnected = true;
  stopSocket();
  switch (s.state) {
    case NOT_INITED:
      TOLV_THROW(ex::DedupEngine::DedupException,
                 "[%s] impossible case: session not inited but encounter disconnected.", name().c_str());
    case NOT_OPENED:
      TOLV_LOG_ERROR(
          "[%s], Stream not opened but disconnected, maybe worker has been in error, skip doing canceling steps. state "
          "[%s] ",
          name().c_str(), toStr(s.state));
      notifyProcessSessionDone();
      return;
    case WRITING:
      // stepCancel throws for a session with an error, so no flush is tried and the end is
      // reported at once.
      if (s.sessionErr) {
        TOLV_LOG_ERROR("[%s] session already in error, is_session_done[%d], no need to cancel", name().c_str(), 0);
        notifyProcessSessionDone();
        return;
      }
      if (s.poolsStopped) {
        // Nothing of the chain runs any more: a flush would wait for ever.
        TOLV_LOG_ERROR("[%s] pools are stopped, skip cancel", name().c_str());
        s.state = CANCEL;
        notifyProcessSessionDone();
        return;
      }
      TOLV_LOG_ERROR("[%s] start cancel", name().c_str());
      try {
        startCancel();
      } catch (const ex::DedupEngine::ServerBusyCheckPoint&) {
        // Finished by the checkpoint's end; a flush the checkpoint still waits for goes on from
        // the no-job notice, so the checkpoint never waits for a client that is gone.
        TOLV_LOG_ERROR("worker is busy checkpoint, skip cancel stream [%s]", name().c_str());
      }
      return;
    // The end is already under way through the detach or the checkpoint. The flag set above still
    // keeps a pending close from being answered.
    case CANCEL:
    case CLOSED:
      TOLV_LOG_ERROR("[%s], Already in terminate mode, skip doing canceling steps. state [%s] ", name().c_str(),
                     toStr(s.state));
      return;
  }
}

void WorkerSession::startCancel() {
  impl& s = *_pImpl;
  // The state changes before the checkpoint test throws. That is how endCheckpoint later knows
  // that a cancel is waiting.
  s.state = CANCEL;
  if (s.inCheckpoint) TOLV_THROW(ex::DedupEngine::ServerBusyCheckPoint, "server is in checkpoint mode, skip cancel");
  s.cancelFlush = true;
  if (!s.chain->hasJob()) stepCancel();
}

// One round of the cancel's flush, repeated by noJobCB like stepCheckpoint, but ending in a
// rollback instead of a commit.
void WorkerSession::stepCancel() {
  impl& s = *_pImpl;
  if (s.state != CANCEL) TOLV_THROW(ex::DedupEngine::DedupException, "impossible case [%s]", toStr(s.state));
  if (!s.cancelFlush) TOLV_THROW(ex::DedupEngine::DedupException, "cancel flush already done or stopped.");
  if (s.sessionErr) TOLV_THROW(ex::DedupEngine::DedupException, "error occurs before cancel.");
  TOLV_LOG_DEBUG("step canceling");
  const std::shared_ptr<Parallel::JobChain> chain = s.chain;
  if (flush_chain(chain, s.getStreamState().streamId, s.collector)) return;
  // Cleared ahead of the rollback, so a further no-job notice goes to the detach branch and does
  // not roll back again.
  s.cancelFlush = false;
  // Rolled back once the flush has nothing more to queue, and before the detach, whose last notice
  // reports the session's end.
  rollBackCancelled();
  cancelFlushDone();
}

void WorkerSession::rollBackCancelled() {
  // The flush filled the open bucket group in place, and no commit follows: a clean end of the worker only clears
  // the write area, and the stream's next backup appends from its commit point again.
  const StreamState& stream = _pImpl->getStreamState();
  const EngineState& engine = stream.engine;
  try {
    // The target is the commit id the pool control holds for this stream. A failure is stored as
    // the session's error but not thrown, so the chain still gets detached afterwards.
    rollbackStreamBuckets(engine.repository.getRoot(), engine.repoConfig, stream.streamId,
                          engine.poolControl->getCommitId(stream.streamId));
  } catch (const ex::Exception& e) {
    logUnanswered(e);
    setErr(std::current_exception());
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[%s] cancelled stream not rolled back: [%s]", name().c_str(), e.what());
    setErr(Parallel::ExceptionPreserve::unknownEptr(e));
  }
}

void WorkerSession::cancelFlushDone() {
  impl& s = *_pImpl;
  TOLV_LOG_DEBUG("[WorkerSession] flush done, detach pool: has err[%d] \n", s.sessionErr ? 1 : 0);
  s.detachFromThreadPool();
  if (s.flags & Parallel::FLAG_PROFILE) s.profile.end(Utils::Profile::MSG_SERVER_TOTAL);
}

// Moves on whatever was waiting for the chain to drain: a checkpoint step, a cancel step or the
// detach. A notice can be late or redundant, so each branch checks the flags and the chain again
// before it acts.
void WorkerSession::noJobCB() {
  impl& s = *_pImpl;
  TOLV_LOG_DEBUG("[%s] Got no job notify! state:[%s]", name().c_str(), toStr(s.state));
  switch (s.state) {
    case NOT_INITED:
    case NOT_OPENED: TOLV_LOG_ERROR("it's impossible that stream is in state here [%s].", toStr(s.state)); return;
    case WRITING:
      // Outside a checkpoint, an idle chain is normal for an open stream.
      if (!s.inCheckpoint) return;
      if (s.chain->hasJob()) {
        TOLV_LOG_DEBUG("still has job to do ==> checkpoint is not done.");
        return;
      }
      if (!s.flushMode) {
        TOLV_LOG_DEBUG("checkpoint flush already done or stopped. skip redundant event.");
        return;
      }
      TOLV_LOG_DEBUG("[%s]checkpoint mode: step checkpoint when no job.", name().c_str());
      try {
        const CheckPointAction action = stepCheckpoint();
        // doResponseCheckpoint runs the callback stored by startCheckpoint. ENQUEUE_JOB leaves it
        // stored until the next notice.
        if (action == CheckPointAction::FLUSH_ONLY) {
          TOLV_LOG_INFO("[%s] checkpoint done: flush done.", name().c_str());
          doResponseCheckpoint(nullptr);
        } else if (action == CheckPointAction::ENQUEUE_JOB) {
          TOLV_LOG_DEBUG("continue to wait for job done.");
        } else {
          TOLV_THROW(ex::DedupEngine::DedupException, "impossible case [%d]", static_cast<int>(action));
        }
      } catch (const ex::Exception& e) {
        logUnanswered(e);
        // The worker waits for this step, so a failure has to be reported just like a success.
        doResponseCheckpoint(std::current_exception());
      } catch (const std::exception& e) {
        TOLV_LOG_ERROR("[WorkerSession] unknown err \n");
        doResponseCheckpoint(Parallel::ExceptionPreserve::unknownEptr(e));
      }
      return;
    case CANCEL:
      try {
        if (s.chain->hasJob()) {
          TOLV_LOG_DEBUG("still has job to do ==> cancel is not done.");
          return;
        }
        if (s.inCheckpoint) {
          // Cancelled while the checkpoint waits for this chain's flush: the flush goes on
          // (without committing the stream), so the checkpoint ends; the cancel follows it.
          if (!s.flushMode) return;
          const std::shared_ptr<Parallel::JobChain> chain = s.chain;
          if (flush_chain(chain, s.getStreamState().streamId, s.collector)) return;
          // Cleared before the report, so that the next notice returns early and the step is
          // reported once. endCheckpoint then starts the cancel.
          s.flushMode = false;
          doResponseCheckpoint(nullptr);
          return;
        }
        if (s.cancelFlush) {
          stepCancel();
          return;
        }
        TOLV_LOG_DEBUG("cancel flush already done or stopped. skip redundant event.");
        // A detach held back while jobs were queued is taken now.
        if (s.attached) s.detachFromThreadPool();
      } catch (const std::exception& e) {
        // Something is still waiting and must be released despite the failure: the checkpoint gets
        // its pending step, or else the session reports its end.
        logUnanswered(e);
        if (s.inCheckpoint && s.flushMode) {
          s.flushMode = false;
          doResponseCheckpoint(nullptr);
        } else if (!isSessionDone()) {
          notifyProcessSessionDone();
        }
      }
      return;
    // Here the close found jobs still queued. With the chain empty the detach can go ahead, and it
    // does nothing if it has already begun.
    case CLOSED: try { s.detachFromThreadPool();
      } catch (const ex::Exception& e) {
        logUnanswered(e);
        doResponseSessionDone(CMD_CLOSE_WORKER_STREAM, std::current_exception());
      } catch (const std::exception& e) {
        logUnanswered(e);
        doResponseSessionDone(CMD_CLOSE_WORKER_STREAM, Parallel::ExceptionPreserve::unknownEptr(e));
      }
      return;
  }
}

// Passes on the first error and ignores later ones, since the session has already failed by then.
// The pointer must not be null, because it is rethrown to find its type.
void WorkerSession::errCB(std::exception_ptr e) {
  impl& s = *_pImpl;
  if (s.sessionErr) {
    TOLV_LOG_ERROR("[%s][WorkerSession] err already occurs, skip error handling again \n", name().c_str());
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const ex::Exception& stageError) {
    logUnanswered(stageError);
  } catch (const std::exception& other) {
    TOLV_LOG_ERROR("[WorkerSession] unknown err from stage \n");
    // Foreign exceptions are replaced here and below, so that what is stored and sent does not
    // depend on the type a stage happened to throw.
    e = Parallel::ExceptionPreserve::unknownEptr(other);
  } catch (...) {
    TOLV_LOG_ERROR("[WorkerSession] unknown err from stage \n");
    e = std::make_exception_ptr(ex::Exception(""));
  }
  // Stored before anything is reported, so that a step run by a callback already sees the failure.
  setErr(e);
  const std::exception_ptr passed = s.sessionErr;
  try {
    switch (s.state) {
      case WRITING:
        // The error takes one way out: a waiting read gets it as its result, otherwise a running
        // checkpoint does, otherwise it goes to the client as a notification.
        if (s.reading) {
          Json::Value result(Json::objectValue);
          result["err"] = toResponseJsonErr(passed);
          readDoneCB(result);
        } else if (s.inCheckpoint) {
          doResponseCheckpoint(passed);
        } else {
          ResponseCmd::Notify notify;
          doResponse(CMD_NOTIFY, passed, notify);
        }
        return;
      case CANCEL:
        if (s.inCheckpoint) {
          // Only this session ends: its pending step is reported, the checkpoint's end finishes it.
          if (s.flushMode) {
            s.flushMode = false;
            doResponseCheckpoint(passed);
          }
          return;
        }
        // The cancel's flush is given up. stepCancel would refuse to run with an error stored.
        if (!isSessionDone()) notifyProcessSessionDone();
        return;
      case CLOSED:
        if (!isSessionDone()) doResponseSessionDone(CMD_CLOSE_WORKER_STREAM, passed);
        return;
      default:
        TOLV_THROW(ex::DedupEngine::DedupException, "it's impossible that stream is in state here [%s].",
                   toStr(s.state));
    }
  } catch (const std::exception& failure) {
    TOLV_LOG_ERROR("[%s] stage error not passed on: [%s]", name().c_str(), failure.what());
  }
}

// The flag takes effect at once, so a cancel or checkpoint end that comes before the posted
// handler already avoids a flush. The weak pointer does not prolong the session: if it is gone by
// then, nothing happens.
void WorkerSession::poolsStopped() {
  _pImpl->poolsStopped = true;
  // Posted: the worker is still inside its own error handling here.
  std::weak_ptr<Session> weak = weak_from_this();
  boost::asio::post(getIO(), [weak] {
    const auto session = std::static_pointer_cast<WorkerSession>(weak.lock());
    if (session && !session->isSessionDone()) session->afterPoolsStopped();
  });
}

// Releases what was waiting for jobs that will no longer run. A stream in WRITING without a
// pending flush is left alone; a later disconnect finds poolsStopped set and skips the flush.
void WorkerSession::afterPoolsStopped() {
  impl& s = *_pImpl;
  const auto failed = [] {
    return std::make_exception_ptr(TOLV_EXCEPTION(ex::DedupEngine::InvalidStream, "worker process is already failed"));
  };
  // The checkpoint comes first, even for a cancelled session: once its step is reported,
  // endCheckpoint sees the stopped pools and ends the session.
  if (s.inCheckpoint && s.flushMode) {
    s.flushMode = false;
    doResponseCheckpoint(failed());
    return;
  }
  // If the flush is over but the checkpoint is not, the end is left to endCheckpoint.
  if (s.state == CANCEL && !s.inCheckpoint) {
    notifyProcessSessionDone();
  } else if (s.state == CLOSED) {
    // Answers without waiting for the detach notices.
    doResponseSessionDone(CMD_CLOSE_WORKER_STREAM, failed());
  }
}

}  // namespace DedupEngine::Worker
