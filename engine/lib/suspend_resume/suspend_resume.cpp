#include <tolvdedup-engine/suspend_resume/suspend_resume.h>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include "retry_pause.h"

namespace DedupEngine::SuspendResume {

namespace ex = tolvkit::exception;

namespace {

constexpr char kPodShutdown[] = "tolvkit::exception::server::PodShutdown";
constexpr char kNeedResume[] = "tolvkit::exception::server::NeedResume";
constexpr char kJobNotExist[] = "tolvkit::exception::server::JobNotExist";

}  // namespace

bool single_command_retry_decorator(const TaskFunc& task, bool /*unused*/) {
  for (unsigned attempt = 0;; ++attempt) {
    try {
      task();
      return false;
    } catch (const ex::Exception& e) {
      const std::string name = e.getExceptionName();
      if (name == kNeedResume) {
        TOLV_LOG_WARN("command needs resume: %s", e.what());
        return true;
      }
      if (name != kPodShutdown) throw;
      const std::exception_ptr kept = std::current_exception();
      TOLV_LOG_WARN("pod shutdown, attempt[%u]: %s", attempt, e.what());
      pauseOrRethrow(attempt, kept);
    }
  }
}

class KorviSuspendResume::impl {
 public:
  // One stream's task on the service: the account that speaks for it and its journal.
  struct StreamJournal {
    StreamJournal(const tolvkit::AuthInfo& streamAccount, const tolvkit::Path& path)
        : account(streamAccount), history(path) {}

    tolvkit::AuthInfo account;
    KorviCommandHistoryFile history;
  };

  impl(const tolvkit::Path& root, const tolvkit::AuthInfo& account, ResumeTaskFunc resumeTask,
       ReplayCommandsFunc replayCommands, RemoveCommandsFunc removeCommands, bool requestCache)
      : root_(root),
        resumeTask_(std::move(resumeTask)),
        replayCommands_(std::move(replayCommands)),
        removeCommands_(std::move(removeCommands)),
        requestCache_(requestCache) {
    first_ = add(account);
  }

  template <class F>
  auto _lockExec(F&& task) {
    std::unique_lock<std::mutex> lock(commandLock_, std::try_to_lock);
    if (!lock.owns_lock()) TOLV_THROW(ex::Exception, "Support only one Korvi transfer command at a time");
    return task();
  }

  // The journal of the stream `token` names; a token of no stream created here is refused.
  std::shared_ptr<StreamJournal> _validToken(const std::string& token) const {
    std::lock_guard<std::mutex> hold(streamsLock_);
    auto found = streams_.find(token);
    if (found == streams_.end()) {
      TOLV_THROW(ex::Exception, "No stream created for token[%s]", tolvkit::fmt::maskSecret(token).c_str());
    }
    return found->second;
  }

  // The journal of the stream, made on its first creation: the engine's own account keeps the
  // journal's first name, each further stream the next numbered one.
  std::shared_ptr<StreamJournal> add(const tolvkit::AuthInfo& account) {
    std::lock_guard<std::mutex> hold(streamsLock_);
    std::shared_ptr<StreamJournal>& journal = streams_[account.dedupToken];
    if (!journal) {
      journal = std::make_shared<StreamJournal>(account, KorviCommandHistoryFile::getPath(root_, journals_++));
    }
    return journal;
  }

  void remove(const std::string& token) {
    std::lock_guard<std::mutex> hold(streamsLock_);
    streams_.erase(token);
  }

  void _addPrepareCommandRecord(const CommandRecord& record) {
    for (const CommandRecord& held : prepare_) {
      if (held.name == record.name) {
        TOLV_THROW(ex::Exception, "prepare cmd already exist[%s][%s]", held.c_str(), record.c_str());
      }
    }
    prepare_.push_back(record);
  }

  void _retryForNeedResume(const TaskFunc& task, StreamJournal& stream, bool replay) {
    if (!single_command_retry_decorator(task)) return;
    for (unsigned attempt = 0;; ++attempt) {
      try {
        resumeTask_(stream.account);
        if (replay) replayCommands_(stream.account, root_, prepare_, stream.history, nextCommandId_.load());
        break;
      } catch (const ex::Exception& e) {
        const std::string name = e.getExceptionName();
        if (name != kPodShutdown && name != kJobNotExist) throw;
        const std::exception_ptr kept = std::current_exception();
        TOLV_LOG_WARN("resume failed, attempt[%u]: %s", attempt, e.what());
        pauseOrRethrow(attempt, kept);
      }
    }
    task();
  }

  uint64_t takeId() { return nextCommandId_++; }

  tolvkit::Path root_;
  std::atomic<uint64_t> nextCommandId_{0};
  ResumeTaskFunc resumeTask_;
  ReplayCommandsFunc replayCommands_;
  RemoveCommandsFunc removeCommands_;
  CommandRecordList prepare_;
  std::atomic<bool> requestCache_;
  std::mutex commandLock_;
  mutable std::mutex streamsLock_;  // guards streams_ and journals_ only, never held across a command
  std::map<std::string, std::shared_ptr<StreamJournal>> streams_;
  uint32_t journals_ = 0;
  std::shared_ptr<StreamJournal> first_;  // the engine's own account: the connection's resume
};

KorviSuspendResume::KorviSuspendResume(const tolvkit::Path& root, const tolvkit::AuthInfo& account,
                                       ResumeTaskFunc resumeTask, ReplayCommandsFunc replayCommands,
                                       RemoveCommandsFunc removeCommands, bool requestCache)
    : impl_(std::make_unique<impl>(root, account, std::move(resumeTask), std::move(replayCommands),
                                   std::move(removeCommands), requestCache)) {}

KorviSuspendResume::~KorviSuspendResume() = default;

void KorviSuspendResume::prepareSend(const CommandFunc& command) {
  impl_->_lockExec([&] {
    const uint64_t id = impl_->takeId();
    impl_->_retryForNeedResume([&] { impl_->_addPrepareCommandRecord(command(id)); }, *impl_->first_, true);
  });
}

uint64_t KorviSuspendResume::streamCreate(const tolvkit::AuthInfo& stream, const CommandFunc& command) {
  impl_->add(stream);
  return streamSend(stream.dedupToken, ReplayOnResume | RecordCommand, command);
}

uint64_t KorviSuspendResume::streamSend(const std::string& dedupToken, uint32_t mode, const CommandFunc& command) {
  return impl_->_lockExec([&] {
    const std::shared_ptr<impl::StreamJournal> stream = impl_->_validToken(dedupToken);
    const uint64_t id = impl_->takeId();
    if (!impl_->requestCache_) {
      command(id);
      return id;
    }
    impl_->_retryForNeedResume(
        [&] {
          const CommandRecord record = command(id);
          if ((mode & RecordCommand) != 0) stream->history.add(id, record);
        },
        *stream, (mode & ReplayOnResume) != 0);
    return id;
  });
}

void KorviSuspendResume::streamDelete(const std::string& dedupToken, const TaskFunc& task) {
  const std::shared_ptr<impl::StreamJournal> stream = impl_->_validToken(dedupToken);
  stream->history.clear();
  if (!impl_->requestCache_) {
    task();
  } else {
    impl_->_retryForNeedResume(task, *stream, false);
  }
  // The engine's own stream keeps its journal object: the connection's resume replays it.
  if (stream != impl_->first_) impl_->remove(dedupToken);
}

void KorviSuspendResume::streamCleanCmd(const std::string& dedupToken, uint64_t commandId) {
  impl_->_lockExec([&] {
    const std::shared_ptr<impl::StreamJournal> stream = impl_->_validToken(dedupToken);
    if (impl_->requestCache_) impl_->removeCommands_(commandId, stream->history);
  });
}

std::pair<CommandRecordList, IdCommandList> KorviSuspendResume::_getCommands(const std::string& dedupToken) {
  const std::shared_ptr<impl::StreamJournal> stream = impl_->_validToken(dedupToken);
  std::unique_ptr<KorviCommandHistoryIterator> iterator = stream->history.beginIterate();
  return {impl_->prepare_, KorviCommandHistoryIterator::listAll(*iterator)};
}

uint64_t KorviSuspendResume::getAvailableCommandID() const { return impl_->nextCommandId_; }

void KorviSuspendResume::setIsEnableRequestCache(bool enabled) { impl_->requestCache_ = enabled; }

void KorviSuspendResume::JustRetry(const tolvkit::AuthInfo& account, const ResumeTaskFunc& resumeTask,
                                   const TaskFunc& task) {
  if (!single_command_retry_decorator(task)) return;
  resumeTask(account);
  task();
}

}  // namespace DedupEngine::SuspendResume
