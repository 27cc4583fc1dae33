#include "worker_checkpoint.h"

#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/repo_size.h>
#include <tolvdedup-engine/suspend_resume/suspend_resume.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

std::string joinIds(const std::set<uint8_t>& ids) {
  std::vector<int> values(ids.begin(), ids.end());
  return tolvkit::fmt::join(values, ",");
}

void logFailure(const std::exception& e, const char* what) {
  if (const auto* known = dynamic_cast<const ex::Exception*>(&e)) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", *known);
  } else {
    TOLV_LOG_ERROR("%s, err[%s] ", what, e.what());
  }
}

// The current exception as a library one.
std::exception_ptr libraryError(const std::exception& e) {
  if (dynamic_cast<const ex::Exception*>(&e) != nullptr) return std::current_exception();
  return Parallel::ExceptionPreserve::unknownEptr(e);
}

// The service's refusal fails this checkpoint only: the worker stays healthy for the next one.
void markNotFatal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (ex::Exception& e) {
    Json::Value params = e.getErrorParams();
    setNoneFatal(params);
    e._setErrorParams(params);
  } catch (...) {
    // Answered as a base exception, which the sessions do not record.
  }
}

}  // namespace

WorkerCheckpoint::WorkerCheckpoint(Context context)
    : ctx_(std::move(context)), korviNotify_(std::make_shared<Parallel::Notify>()) {
  korviNotify_->initExcept(ctx_.io, [this](std::exception_ptr result) { korviCheckpointDone(std::move(result)); });
}

WorkerCheckpoint::~WorkerCheckpoint() {
  if (korviFuture_.valid()) korviFuture_.wait();
}

void WorkerCheckpoint::doCheckPoint(DoneFn done, bool isSyncFileSystem) {
  isSyncFileSystem_ = isSyncFileSystem;
  if (checkpointMode_ == 1) {
    callbacks_.push_back(std::move(done));
    TOLV_LOG_DEBUG("already in checkpoint state. Queuing the duplicated checkpoint command.");
    return;
  }
  if (ctx_.error()) TOLV_THROW(ex::DedupEngine::DedupException, "already in error mode, skip checkpoint.");
  // Checked before entering checkpoint mode: a refusal must not leave the worker in it.
  if (!stages_.empty()) TOLV_THROW(ex::InvalidArgument, "should be empty [%zd]", static_cast<ssize_t>(stages_.size()));
  startUsedSize_ = loadRepoSize(ctx_.root).first;
  checkpointMode_ = 1;
  callbacks_.push_back(std::move(done));
  TOLV_LOG_INFO("[%s] Start checkpoint", ctx_.root.posix_str().c_str());
  try {
    bool doFlush = false;
    bool waitDone = false;
    for (const std::shared_ptr<WorkerSession>& session : ctx_.sessions()) {
      const CheckPointAction action = session->startCheckpoint(
          [this](WorkerSession* from, std::exception_ptr error) { doCheckPointDoneCB(from, std::move(error)); });
      TOLV_LOG_DEBUG("[%s]checkpoint action [%s]", session->name().c_str(), toStr(action));
      const auto record = [&](bool isDone, bool participates) {
        stages_.try_emplace(session.get(), Stage{session, isDone, participates});
      };
      switch (action) {
        case CheckPointAction::FLUSH_ONLY:
          record(true, true);
          doFlush = true;
          break;
        case CheckPointAction::ENQUEUE_JOB:
          record(false, true);
          doFlush = waitDone = true;
          break;
        case CheckPointAction::NOT_OPEN_STREAM: record(true, true); break;
        case CheckPointAction::WAIT_CLOSE_STREAM:
          record(false, false);
          doFlush = waitDone = true;
          break;
        default: break;
      }
    }
    TOLV_LOG_DEBUG("checkpoint sessions's count [%d], wait checkpoint done[%d], doFlush[%d]",
                   static_cast<int>(stages_.size()), waitDone ? 1 : 0, doFlush ? 1 : 0);
    if (waitDone) return;
    if (!doFlush && collector_.size() != 0) {
      TOLV_THROW(ex::DedupEngine::DedupException, "nothing flush but there's files ?!");
    }
  } catch (const std::exception& e) {
    logFailure(e, "failed to do checkpoint");
    doneCheckpoint(libraryError(e));
    return;
  }
  doneCheckpoint(nullptr);
}

void WorkerCheckpoint::doCheckPointDoneCB(WorkerSession* session, std::exception_ptr error) {
  if (session == nullptr) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  const auto found = stages_.find(session);
  if (found == stages_.end()) {
    TOLV_LOG_DEBUG("session is not in checkpoint list:  stream_id[%d], state[%s]",
                   session->hasStreamID() ? static_cast<int>(session->getStreamId()) : -1,
                   WorkerSession::toStr(session->getState()));
    return;
  }
  if (found->second.done) {
    TOLV_LOG_DEBUG("already done, double checkpoint-done !");
    return;
  }
  found->second.done = true;
  if (error) {
    doneCheckpoint(std::move(error));
    return;
  }
  int notDone = 0;
  for (const auto& entry : stages_) notDone += entry.second.done ? 0 : 1;
  TOLV_LOG_DEBUG("session's checkpoint done. has err[%d], checkpoint_notdone_count[%d], stream_id:[%d], session:[%p].",
                 ctx_.error() ? 1 : 0, notDone, session->hasStreamID() ? static_cast<int>(session->getStreamId()) : -1,
                 static_cast<void*>(session));
  if (notDone != 0) return;
  TOLV_LOG_DEBUG("All Checkpoint done. has err[%d]", ctx_.error() ? 1 : 0);
  doneCheckpoint(nullptr);
}

void WorkerCheckpoint::admit(const std::shared_ptr<WorkerSession>& session) {
  const CheckPointAction action = session->startCheckpoint(
      [this](WorkerSession* from, std::exception_ptr error) { doCheckPointDoneCB(from, std::move(error)); });
  const int value = static_cast<int>(action);
  if (value <= static_cast<int>(CheckPointAction::WAIT_CLOSE_STREAM) && action != CheckPointAction::NOT_OPEN_STREAM) {
    TOLV_THROW(ex::DedupEngine::DedupException,
               "Impossible case, newly created session should not return those value [%d].", value);
  }
  if (action != CheckPointAction::NOT_OPEN_STREAM) return;
  TOLV_LOG_DEBUG("already in checkpoint state. add it into checkpoint session list");
  stages_.try_emplace(session.get(), Stage{session, true, true});
}

void WorkerCheckpoint::doneCheckpoint(std::exception_ptr error) {
  const std::exception_ptr checked = preKorviCheckpoint(std::move(error));
  if (checked) {
    postKorviCheckpoint(checked);
    return;
  }
  try {
    launchKorviCheckpoint();
  } catch (const std::exception& e) {
    logFailure(e, "failed to launch the cloud checkpoint");
    postKorviCheckpoint(libraryError(e));
  }
}

std::exception_ptr WorkerCheckpoint::preKorviCheckpoint(std::exception_ptr error) {
  try {
    if (!ctx_.engine()) TOLV_THROW(ex::InvalidArgument, "bad parameter");
    if (checkpointMode_ != 1) {
      TOLV_THROW(ex::DedupEngine::DedupException, "not in checkpoint mode, can not finish checkpoint");
    }
    for (const auto& entry : stages_) {
      if (!entry.second.done) {
        TOLV_THROW(ex::DedupEngine::DedupException, "there're still sessions waiting for checkpoint done.");
      }
    }
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
    ctx_.setErr(std::current_exception());
    return ctx_.error();
  }
  if (error) return error;
  return ctx_.error();
}

void WorkerCheckpoint::launchKorviCheckpoint() {
  std::set<uint8_t> ids;
  std::vector<CloudStream> streams;
  for (const auto& [address, stage] : stages_) {
    if (!stage.participates || stage.session->getState() != WorkerSession::WRITING) continue;
    if (!stage.session->hasStreamID())
      TOLV_THROW(ex::Exception, "Impossible case: in WRITING state by no stream id provided.");
    const uint8_t id = stage.session->getStreamId();
    if (ids.count(id) != 0) {
      TOLV_THROW(ex::Exception, "Duplicated stream id [%u], stream id that checkpoint done[%s].",
                 static_cast<unsigned>(id), joinIds(ids).c_str());
    }
    streams.push_back({stage.session, id});
    ids.insert(id);
  }
  refuseLostStreams(ids);
  if (ids.empty()) {
    postKorviCheckpoint(nullptr);
    return;
  }
  // Copied here: the cloud thread never reads a session.
  const tolvkit::AuthInfo account = streams.front().session->getAuth();
  std::set<std::string> tokens;
  for (const CloudStream& stream : streams) tokens.insert(stream.session->getAuth().dedupToken);
  std::shared_ptr<EngineState> engine = ctx_.engine();
  auto answer = std::make_shared<std::map<uint8_t, uint64_t>>();
  cloudStreams_ = std::move(streams);
  cloudAnswer_ = answer;
  korviFuture_ = std::async(std::launch::async, [engine, account, ids, tokens, answer, notify = korviNotify_] {
    const std::string idText = joinIds(ids);
    TOLV_LOG_ERROR("[INFO] checkpoint with stream ids[%s]", idText.c_str());
    std::exception_ptr result;
    try {
      if (!engine->suspendResume) TOLV_THROW(ex::InvalidArgument, "bad parameter");
      SuspendResume::KorviSuspendResume& recorder = *engine->suspendResume;
      tolvkit::KorviBackupAgent agent(account);
      const uint64_t commandId =
          recorder.streamSend(account.dedupToken, SuspendResume::ReplayOnResume, [&](uint64_t id) {
            *answer = agent.checkpoint(ids, id);
            Json::Value params(Json::objectValue);
            params["stream_id_list"] = idText;
            return SuspendResume::CommandRecord("checkpoint", params, Json::Value());
          });
      // The checkpoint committed every listed stream: each journal drops what it covered.
      for (const std::string& token : tokens) recorder.streamCleanCmd(token, commandId);
    } catch (const ex::Exception& e) {
      TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
      result = std::current_exception();
    } catch (...) {
      result = std::current_exception();
    }
    notify->send(result);
  });
}

void WorkerCheckpoint::refuseLostStreams(const std::set<uint8_t>& committing) {
  std::set<uint8_t> lost;
  for (const uint8_t id : collector_.streams()) {
    if (committing.count(id) == 0) lost.insert(id);
  }
  for (const auto& entry : ctx_.engine()->committedStreams) {
    if (committing.count(entry.first) == 0) lost.insert(entry.first);
  }
  if (lost.empty()) return;
  // The service commits none of these streams; their buckets, compositions and the index and file-map rows their
  // flushes left in the shared write area cannot be told apart from the others' any more. Nothing of it is
  // committed: the worker fails, and the next start rolls the write area back, in step with the service.
  try {
    TOLV_THROW(ex::DedupEngine::DedupException, "stream [%s] lost its client before the commit, nothing is committed",
               joinIds(lost).c_str());
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
    ctx_.setErr(std::current_exception());
    throw;
  }
}

void WorkerCheckpoint::korviCheckpointDone(std::exception_ptr result) {
  try {
    if (!korviFuture_.valid()) TOLV_THROW(ex::Exception, "future of checkpoint is not valid.");
    korviFuture_.get();
  } catch (...) {
    if (!result) result = std::current_exception();
  }
  const std::vector<CloudStream> streams = std::move(cloudStreams_);
  const std::shared_ptr<std::map<uint8_t, uint64_t>> answer = std::move(cloudAnswer_);
  cloudStreams_.clear();
  if (!result) {
    try {
      std::set<uint8_t> left;
      for (const CloudStream& stream : streams) left.insert(stream.streamId);
      for (const CloudStream& stream : streams) {
        const auto found = answer->find(stream.streamId);
        if (found == answer->end()) {
          std::set<uint8_t> returned;
          for (const auto& entry : *answer) returned.insert(entry.first);
          TOLV_THROW(ex::Exception, "stream id [%u] not found in commit id returned by checkpoint[%s].",
                     static_cast<unsigned>(stream.streamId), joinIds(returned).c_str());
        }
        stream.session->commitServerBukID(found->second);
        left.erase(stream.streamId);
      }
      if (!left.empty()) TOLV_THROW(ex::Exception, "Missing commit id for stream id [%s].", joinIds(left).c_str());
    } catch (const ex::Exception& e) {
      TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
      result = std::current_exception();
    }
  }
  if (result) markNotFatal(result);
  postKorviCheckpoint(result);
}

void WorkerCheckpoint::commitTempFiles() {
  if (ctx_.error()) TOLV_THROW(ex::DedupEngine::DedupException, "there's error ==> skip commit temp files.");
  const std::shared_ptr<EngineState> engine = ctx_.engine();
  if (!engine) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  engine->completeFlush(collector_.dumpFileMoved(engine->repository, engine->sessionId), isSyncFileSystem_);
}

void WorkerCheckpoint::postKorviCheckpoint(std::exception_ptr error) {
  if (!error) {
    try {
      commitTempFiles();
    } catch (const ex::Exception& e) {
      TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
      ctx_.setErr(std::current_exception());
      error = ctx_.error();
    }
  }
  checkpointMode_ = 0;
  uint64_t endUsedSize = startUsedSize_;
  try {
    endUsedSize = loadRepoSize(ctx_.root).first;
  } catch (const ex::Exception& e) {
    // The answers still go out: the growth then reads 0.
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  }
  end(error, endUsedSize);
  TOLV_LOG_ERROR("[INFO] [%s] End checkpoint, has error [%d], isSyncFileSystem[%d]", ctx_.root.posix_str().c_str(),
                 error ? 1 : 0, isSyncFileSystem_ ? 1 : 0);
}

void WorkerCheckpoint::end(std::exception_ptr error, uint64_t endUsedSize) {
  // Taken out first: what the sessions and the answers set off meets an idle checkpoint.
  std::map<WorkerSession*, Stage> stages = std::move(stages_);
  std::vector<DoneFn> callbacks = std::move(callbacks_);
  stages_.clear();
  callbacks_.clear();
  for (auto& [address, stage] : stages) {
    if (!stage.participates) continue;
    try {
      stage.session->endCheckpoint();
    } catch (const std::exception& e) {
      logFailure(e, "failed to end the checkpoint of a session");
    }
  }
  bool first = true;
  for (DoneFn& done : callbacks) {
    const uint64_t added = first ? endUsedSize - startUsedSize_ : 0;
    first = false;
    try {
      done(error, added);
    } catch (const ex::Disconnect&) {
      TOLV_LOG_ERROR(
          "[WorkerSession] disconnect when responding checkpoint, skip it. continue to response other client. \n");
    } catch (const std::exception& e) {
      logFailure(e, "failed to answer a checkpoint");
    }
  }
}

}  // namespace DedupEngine::Worker
