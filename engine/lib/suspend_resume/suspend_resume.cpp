#include <tolvdedup-engine/suspend_resume/suspend_resume.h>

#include <atomic>
#include <exception>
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
  impl(const tolvkit::Path& root, const tolvkit::AuthInfo& account, ResumeTaskFunc resumeTask,
       ReplayCommandsFunc replayCommands, RemoveCommandsFunc removeCommands, bool requestCache)
      : root_(root),
        account_(account),
        resumeTask_(std::move(resumeTask)),
        replayCommands_(std::move(replayCommands)),
        removeCommands_(std::move(removeCommands)),
        history_(KorviCommandHistoryFile::getPath(root)),
        requestCache_(requestCache) {}

  template <class F>
  auto _lockExec(F&& task) {
    std::unique_lock<std::mutex> lock(commandLock_, std::try_to_lock);
    if (!lock.owns_lock()) TOLV_THROW(ex::Exception, "Support only one Korvi transfer command at a time");
    return task();
  }

  void _validToken(const std::string& token) const {
    if (token != account_.dedupToken) {
      TOLV_THROW(ex::Exception, "Support only one stream at a time: dedupToken[%s], token[%s]",
                 tolvkit::fmt::maskSecret(account_.dedupToken).c_str(), tolvkit::fmt::maskSecret(token).c_str());
    }
  }

  void _addPrepareCommandRecord(const CommandRecord& record) {
    for (const CommandRecord& held : prepare_) {
      if (held.name == record.name) {
        TOLV_THROW(ex::Exception, "prepare cmd already exist[%s][%s]", held.c_str(), record.c_str());
      }
    }
    prepare_.push_back(record);
  }

  void _retryForNeedResume(const TaskFunc& task, bool replay) {
    if (!single_command_retry_decorator(task)) return;
    for (unsigned attempt = 0;; ++attempt) {
      try {
        resumeTask_(account_);
        if (replay) replayCommands_(account_, root_, prepare_, history_, nextCommandId_.load());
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
  tolvkit::AuthInfo account_;
  ResumeTaskFunc resumeTask_;
  ReplayCommandsFunc replayCommands_;
  RemoveCommandsFunc removeCommands_;
  CommandRecordList prepare_;
  KorviCommandHistoryFile history_;
  std::atomic<bool> requestCache_;
  std::mutex commandLock_;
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
    impl_->_retryForNeedResume([&] { impl_->_addPrepareCommandRecord(command(id)); }, true);
  });
}

uint64_t KorviSuspendResume::streamCreate(const std::string& dedupToken, const CommandFunc& command) {
  return streamSend(dedupToken, ReplayOnResume | RecordCommand, command);
}

uint64_t KorviSuspendResume::streamSend(const std::string& dedupToken, uint32_t mode, const CommandFunc& command) {
  return impl_->_lockExec([&] {
    impl_->_validToken(dedupToken);
    const uint64_t id = impl_->takeId();
    if (!impl_->requestCache_) {
      command(id);
      return id;
    }
    impl_->_retryForNeedResume(
        [&] {
          const CommandRecord record = command(id);
          if ((mode & RecordCommand) != 0) impl_->history_.add(id, record);
        },
        (mode & ReplayOnResume) != 0);
    return id;
  });
}

void KorviSuspendResume::streamDelete(const std::string& dedupToken, const TaskFunc& task) {
  impl_->_validToken(dedupToken);
  impl_->history_.clear();
  if (!impl_->requestCache_) {
    task();
    return;
  }
  impl_->_retryForNeedResume(task, false);
}

void KorviSuspendResume::streamCleanCmd(const std::string& dedupToken, uint64_t commandId) {
  impl_->_lockExec([&] {
    impl_->_validToken(dedupToken);
    if (impl_->requestCache_) impl_->removeCommands_(commandId, impl_->history_);
  });
}

std::pair<CommandRecordList, IdCommandList> KorviSuspendResume::_getCommands(const std::string& /*dedupToken*/) {
  std::unique_ptr<KorviCommandHistoryIterator> iterator = impl_->history_.beginIterate();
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
