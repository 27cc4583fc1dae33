// The private part of a data session, shared by the files that implement its commands.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/parallel/job_chain.h>
#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/profile.h>
#include <tolvdedup-engine/worker/module_files_collector.h>
#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/worker/worker_session.h>

#include "file_job_writer.h"

namespace DedupEngine::Worker {

struct WorkerSession::impl {
  impl(const ThreadPoolList& pools, ModuleFilesCollector& collector, WorkerHook hook, Parallel::Flags flags,
       BackupFileMode mode)
      : pools(pools),
        collector(collector),
        hook(std::move(hook)),
        writer([this](std::unique_ptr<OrderedFileJob> job) { return enqueueJob(std::move(job)); }),
        flags(flags),
        mode(mode) {}

  // The writer's way into the chain; a checkpoint owns the chain until it ends.
  bool enqueueJob(std::unique_ptr<OrderedFileJob> job) {
    if (inCheckpoint) {
      TOLV_THROW(tolvkit::exception::DedupEngine::DedupException,
                 "[WorkerSession] it's in checkpoint mode, can not enqueue.");
    }
    bool full = false;
    chain->enqueue(std::move(job), full);
    dirty = true;
    return full;
  }

  StreamState& getStreamState() const {
    if (!streamState) TOLV_THROW(tolvkit::exception::InvalidArgument, "bad parameter");
    return *streamState;
  }
  std::string streamText() const { return streamState ? "(id: " + std::to_string(streamState->streamId) + ")" : ""; }
  // The repository root that the stream's engine state keeps.
  const tolvkit::Path& repoConst() const { return getStreamState().engine.repository.getRoot(); }
  // Takes the chain off the pools once it holds no job; a chain still busy is detached by the
  // next no-job notice.
  void detachFromThreadPool();

  const ThreadPoolList& pools;
  ModuleFilesCollector& collector;
  std::shared_ptr<Parallel::JobChain> chain;
  WorkerHook hook;
  std::unique_ptr<tolvkit::ScopedSharedMem> writeShm;
  SESSION_STATE state = NOT_INITED;
  bool dirty = false;
  bool attached = false;
  bool inCheckpoint = false;
  // The checkpoint's flush of the chain is not finished yet.
  bool flushMode = false;
  // The cancel's flush of the chain is not finished yet.
  bool cancelFlush = false;
  bool disconnected = false;
  // The client left during a checkpoint: the stream is deleted at the service once it ends.
  bool deleteAfterCheckpoint = false;
  bool reading = false;
  // The worker stopped its pools: a chain can no longer leave them and is released instead.
  bool poolsStopped = false;
  std::set<int> stageIds;
  Command delayCmd = CMD_NONE;
  std::shared_ptr<Request> delayReq;
  // The worker's completion of this session's part in the running checkpoint.
  std::function<void(WorkerSession*, std::exception_ptr)> stepDoneCB;
  std::exception_ptr sessionErr;
  // The answer of a close refused or failed while the chain still had to leave the pools.
  std::exception_ptr closeErr;
  std::exception_ptr readErr;
  // Set by the worker instead of admission: the one answer the session gives before it ends.
  std::exception_ptr refusal;
  // The open file and the job being filled.
  FileJobWriter writer;
  Utils::Profile profile;
  Parallel::Flags flags;
  bool errLogged = false;
  BackupFileMode mode;
  // Declared before the stream state, which refers to it.
  std::shared_ptr<EngineState> engineState;
  std::unique_ptr<StreamState> streamState;
};

// Shared by the files that implement the handlers.
template <class T>
void WorkerSession::doResponse(Command cmd, std::exception_ptr e, T& resp) {
  if (_pImpl->disconnected) {
    TOLV_LOG_ERROR("already disconnected, skip response [%s], exception[%s]", commandName(cmd),
                   tolvkit::fmt::to_string(toResponseJsonErr(e)).c_str());
    return;
  }
  if (e) {
    setErr(e);
    resp.err = tolvkit::fmt::to_string(toResponseJsonErr(e));
  } else {
    resp.err.clear();
  }
  respHeader.cmd = cmd;
  respHeader.flag = false;
  try {
    syncSendResponse(resp);
  } catch (const tolvkit::exception::Disconnect& d) {
    TOLV_LOG_ERROR("[%s] disconnect when responding[%s], err: [%s]", name().c_str(), commandName(cmd), d.what());
    endSession();
  } catch (const tolvkit::exception::Exception& failure) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", failure);
    endSession();
  }
}

template <class T>
bool WorkerSession::delayRequestIfCheckpoint(Command cmd, const T& req) {
  if (!_pImpl->inCheckpoint) return false;
  TOLV_LOG_DEBUG("[%s] [CMD] In checkpoint mode. Delay command: [%s]", name().c_str(), commandName(cmd));
  if (_pImpl->delayReq || _pImpl->delayCmd != CMD_NONE) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "delay req should be empty. cmd[%d]",
               static_cast<int>(_pImpl->delayCmd));
  }
  _pImpl->delayCmd = cmd;
  _pImpl->delayReq = std::make_shared<T>(req);
  return true;
}

template <class T>
void WorkerSession::answerFailure(Command cmd, T& resp) {
  try {
    throw;
  } catch (const tolvkit::exception::Exception& e) {
    if (!_pImpl->errLogged) {
      TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, ("[ERROR][" + _pImpl->streamText() + "]").c_str(), e);
      _pImpl->errLogged = true;
    }
    doResponse(cmd, std::current_exception(), resp);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[WorkerSession] unknown err \n");
    doResponse(cmd, Parallel::ExceptionPreserve::unknownEptr(e), resp);
  }
}

}  // namespace DedupEngine::Worker
