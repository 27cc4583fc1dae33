#include <tolvdedup-engine/module/stream_keep_alive.h>

#include <chrono>
#include <optional>

#include <tolvkit/exception/exception.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include "repository/state/repo_log.h"

namespace DedupEngine {

namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{600};

}  // namespace

std::shared_ptr<BackupProgress> BackupInfo::getProgress(const tolvkit::Path& path) {
  if (!current_ || current_->path.posix_str() != path.posix_str()) current_ = std::make_shared<BackupProgress>(path);
  return current_;
}

void BackupInfo::update(const tolvkit::Path& path, uint64_t transfer, uint64_t totalSize, uint64_t delta) {
  const std::shared_ptr<BackupProgress> file = getProgress(path);
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    file->transfer += transfer;
    file->totalSize = totalSize;
    file->delta += delta;
  }
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    pendingTransfer_ += transfer;
    pendingDelta_ += delta;
  }
  settle();
}

void BackupInfo::settle() {
  std::lock_guard<std::mutex> lock(progressMutex_);
  transfer_ += pendingTransfer_;
  delta_ += pendingDelta_;
  pendingTransfer_ = 0;
  pendingDelta_ = 0;
}

BackupInfo::Totals BackupInfo::localProgress() const {
  std::lock_guard<std::mutex> lock(progressMutex_);
  return {transfer_, delta_};
}

void BackupInfo::requestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = true;
  }
  stopCv_.notify_one();
}

bool BackupInfo::stopRequested() const {
  std::lock_guard<std::mutex> lock(stopMutex_);
  return stop_;
}

void pollingProgress(const tolvkit::AuthInfo& auth, BackupInfo& info, std::exception_ptr& error) {
  std::optional<tolvkit::KorviBackupAgent> agent;
  long long failCount = 0;
  try {
    if (auth.flags & tolvkit::AuthInfo::FLAG_SERVICE) agent.emplace(auth);
  } catch (const std::exception& e) {
    REPO_LOG_WARN("update progress failed. [%s], failCount[%lld]", e.what(), failCount);
    error = std::current_exception();
    return;
  }
  while (!info.waitForStop(kKeepAlivePeriod)) {
    if (!agent) continue;
    try {
      agent->updateProgressKeepAliveOnly();
      failCount = 0;
    } catch (const tolvkit::exception::Exception& e) {
      REPO_LOG_WARN("update progress failed. [%s], failCount[%lld]", e.what(), failCount);
      ++failCount;
    } catch (const std::exception& e) {
      REPO_LOG_WARN("update progress failed. [%s], failCount[%lld]", e.what(), failCount);
      error = std::current_exception();
    }
  }
}

}  // namespace DedupEngine
