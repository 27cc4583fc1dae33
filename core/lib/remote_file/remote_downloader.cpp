#include <tolvkit/remote_file/remote_downloader.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <typeinfo>
#include <utility>

#include <tolvkit/cache/lru_cache_quota.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>
#include <tolvkit/remote_file/cache_moments.h>
#include <tolvkit/transfer_agent/transfer.h>

namespace tolvkit {

namespace {

namespace ex = tolvkit::exception;

// The one account of every downloader of the process. Each downloader works from its
// own copy, so downloads never read this while initRemote or clearRemote change it.
std::mutex& storedAccountMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<AuthInfo>& storedAccount() {
  static std::optional<AuthInfo> account;
  return account;
}

// The calling thread's agent for statting and downloading objects, with the account it
// was made for: an agent of a former account (the caches were cleared and set up again
// for another) is never used for the new one.
struct ThreadAgent {
  std::shared_ptr<TransferAgent> agent;
  AuthInfo account;
};
thread_local ThreadAgent g_pTa;

TransferAgent& threadAgent(const AuthInfo& account) {
  if (!g_pTa.agent || g_pTa.account != account) {
    g_pTa.agent = TransferAgent::factory(account);
    g_pTa.account = account;
  }
  return *g_pTa.agent;
}

// The downloads a waiting thread sees end well, each file evicted before it could open
// it, before it gives up (the open's retry tries again after a pause).
constexpr int kMaxHandOvers = 3;

}  // namespace

RemoteDownloader::RemoteDownloader(const AuthInfo& account, const Path& cacheBase, const Path& remoteBase,
                                   bool useSequenceId, uint64_t quota, ScopedRemoteFile::Mode mode,
                                   unsigned metaCapacity)
    : useSequenceId_(useSequenceId),
      cacheBase_(cacheBase),
      remoteBase_(remoteBase),
      localFiles_(std::make_unique<LocalFiles>(nullptr, quota)),
      account_(ObtainDownloaderAuthInfoIfValid(account)),
      meta_(std::make_unique<RemoteFileMeta>(account_, cacheBase, remoteBase, metaCapacity)),
      mode_(mode) {}

RemoteDownloader::~RemoteDownloader() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    localFiles_->clear();
  } catch (const ex::Exception& e) {
    TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e);
  } catch (...) {
    TOLV_LOG_ERROR("Unknown Error on lru clear");
  }
}

AuthInfo RemoteDownloader::ObtainDownloaderAuthInfoIfValid(const AuthInfo& account) {
  std::lock_guard<std::mutex> lock(storedAccountMutex());
  std::optional<AuthInfo>& stored = storedAccount();
  if (stored && *stored != account) {
    TOLV_THROW(ex::InvalidArgument, "initRemote auth does not match previously auth with accountID [%s]",
               stored->accountId.c_str());
  }
  stored = account;
  return *stored;
}

void RemoteDownloader::ResetDownloaderAuthInfo() {
  {
    std::lock_guard<std::mutex> lock(storedAccountMutex());
    storedAccount().reset();
  }
  g_pTa = ThreadAgent();
}

Path RemoteDownloader::getRemotePath(const Path& path, uint64_t seqId, bool update) {
  if (update) meta_->update(path);
  const Path relative =
      useSequenceId_ ? meta_->lookupSequenceId(path, seqId).relative(cacheBase_) : path.relative(cacheBase_);
  return Path(remoteBase_).join(relative);
}

uint64_t RemoteDownloader::getRemoteFileSize(const Path& path, uint64_t seqId, bool update) {
  if (!useSequenceId_) {
    TOLV_THROW(ex::Exception, "useSequenceId must be true to get the remote size of [%s]", path.posix_str().c_str());
  }
  if (update) meta_->update(path);
  return meta_->_lookup(path, seqId).size;
}

ScopedFd RemoteDownloader::prepare(const Path& localPath, const Path& remotePath) {
  // The size is needed only when the file has to be downloaded: a tracked file opens
  // without asking the object store.
  return prepareWith(localPath, remotePath, 0, [&]() -> uint64_t {
    if (useSequenceId_) return meta_->_lookup(localPath, RemoteFileMeta::ANY_SEQUENCE_ID).size;
    return static_cast<uint64_t>(threadAgent(account_).stat(remotePath).getSize());
  });
}

ScopedFd RemoteDownloader::rangePrepare(const Path& localPath, const Path& remotePath, uint64_t offset,
                                        uint64_t length) {
  return prepareWith(localPath, remotePath, offset, [length] { return length; });
}

ScopedFd RemoteDownloader::prepareWith(const Path& localPath, const Path& remotePath, uint64_t offset,
                                       const std::function<uint64_t()>& length) {
  try {
    return _getAndOpen(localPath);
  } catch (const ex::RemoteFile::LruCacheMiss&) {
    // This thread now owns the path's monitor and must finish it on every way out.
  }
  try {
    _rangeDownloadFile(localPath, remotePath, offset, length());
    return _setAndOpen(localPath);
  } catch (...) {
    failDownload(localPath);
    throw;
  }
}

ScopedFd RemoteDownloader::_getAndOpen(const Path& localPath) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (int handOvers = 0;; ++handOvers) {
    const auto downloading = _downloadingMap.find(localPath);
    if (downloading == _downloadingMap.end()) break;
    if (handOvers == kMaxHandOvers) {
      TOLV_THROW(ex::RemoteFile::WaitFileFail, "file evicted before it could be opened, path[%s] downloads[%d]",
                 localPath.posix_str().c_str(), handOvers);
    }
    const std::shared_ptr<FileStatusMonitor> monitor = downloading->second;
    lock.unlock();
    {
      std::unique_lock<std::mutex> waiting(monitor->mutex);
      ++monitor->waiters;
      monitor->cv.wait(waiting, [&] { return monitor->status != FileStatusMonitor::FileStatus::Downloading; });
      --monitor->waiters;
      if (monitor->status != FileStatusMonitor::FileStatus::Ready) {
        TOLV_THROW(ex::RemoteFile::WaitFileFail, "maybe other thread download fail, path[%s] fileStatus[%d]",
                   localPath.posix_str().c_str(), static_cast<int>(monitor->status));
      }
    }
    currentRemoteCacheMoments().handedOver(localPath);
    // The file was entered in the cache and may have been evicted since: look again.
    lock.lock();
  }
  if (localFiles_->get(localPath) != nullptr) {
    try {
      return ScopedFd(localPath, O_RDONLY);  // under the mutex, so no eviction removes it first
    } catch (const ex::FileNotExist&) {
      // Removed behind the cache's back: forget it and download it again.
      localFiles_->erase(localPath);
    }
  } else if (mode_ == ScopedRemoteFile::Mode::ReuseLocal) {
    try {
      return ScopedFd(localPath, O_RDONLY);
    } catch (const ex::FileNotExist&) {}
  }
  _downloadingMap.emplace(localPath, std::make_shared<FileStatusMonitor>());
  TOLV_LOG_DEBUG("LruCacheMiss path[%s] lru_usage[%lu]", localPath.posix_str().c_str(),
                 static_cast<unsigned long>(localFiles_->usage()));
  TOLV_THROW(ex::RemoteFile::LruCacheMiss, "LruCacheMiss");
}

void RemoteDownloader::_rangeDownloadFile(const Path& localPath, const Path& remotePath, uint64_t offset,
                                          uint64_t length) {
  TransferAgent& agent = threadAgent(account_);
  prepareDir(cacheBase_, localPath.relative(cacheBase_));
  TOLV_LOG_DEBUG("start _rangeDownloadFile path[%s]", localPath.posix_str().c_str());
  try {
    agent.recvFileRange(remotePath, localPath, offset, length);
  } catch (const ex::NotFound& e) {
    // Only the object store's "no such object"; a local file missing is another matter.
    if (typeid(e) != typeid(ex::NotFound)) throw;
    TOLV_THROW(ex::RemoteFile::RemoteFileNotExist, "cannot download remote path[%s] local path[%s]",
               remotePath.posix_str().c_str(), localPath.posix_str().c_str());
  }
  TOLV_LOG_DEBUG("end _rangeDownloadFile path[%s] remotePath[%s] offset[%lu] length[%lu]",
                 localPath.posix_str().c_str(), remotePath.posix_str().c_str(), static_cast<unsigned long>(offset),
                 static_cast<unsigned long>(length));
}

ScopedFd RemoteDownloader::_setAndOpen(const Path& localPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto downloading = _downloadingMap.find(localPath);
  if (downloading == _downloadingMap.end()) {
    TOLV_THROW(ex::Exception, "Bug: _downloadingMap shuold have data path[%s]", localPath.posix_str().c_str());
  }
  // Open and track first: the waiters are told Ready only once the file is really
  // there, and a failure here ends the download as Failed (in prepareWith).
  ScopedFd file(localPath, O_RDONLY);
  auto flag = std::make_unique<FileExistFlag>(localPath);
  const auto size = static_cast<unsigned long long>(file.getSize());
  localFiles_->set(localPath, std::move(flag), size);
  const std::shared_ptr<FileStatusMonitor> monitor = downloading->second;
  {
    std::lock_guard<std::mutex> status(monitor->mutex);
    monitor->status = FileStatusMonitor::FileStatus::Ready;
  }
  monitor->cv.notify_all();
  _downloadingMap.erase(downloading);
  return file;
}

void RemoteDownloader::failDownload(const Path& localPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto downloading = _downloadingMap.find(localPath);
  if (downloading == _downloadingMap.end()) return;
  const std::shared_ptr<FileStatusMonitor> monitor = downloading->second;
  {
    std::lock_guard<std::mutex> status(monitor->mutex);
    monitor->status = FileStatusMonitor::FileStatus::Failed;
  }
  monitor->cv.notify_all();
  _downloadingMap.erase(downloading);
}

void RemoteDownloader::clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    localFiles_->clear();
  }
  meta_->clear();
}

void RemoteDownloader::clear(const Path& localPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  localFiles_->erase(localPath);
}

void RemoteDownloader::clearMatchPrefix(const Path& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  localFiles_->clearMatchPrefix(prefix);
}

void RemoteDownloader::discardLocal(const Path& localPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (localFiles_->get(localPath) != nullptr) {
    localFiles_->erase(localPath);
    return;
  }
  if (mode_ != ScopedRemoteFile::Mode::ReuseLocal || _downloadingMap.count(localPath) != 0) return;
  if (::unlink(localPath.posix_str().c_str()) != 0 && errno != ENOENT) {
    TOLV_THROW_ERRNO(errno, "failed to unlink[%s]", localPath.posix_str().c_str());
  }
}

void RemoteDownloader::clearMeta() {
  std::lock_guard<std::mutex> lock(mutex_);
  meta_->clear();
}

uint64_t RemoteDownloader::usage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localFiles_->usage();
}

size_t RemoteDownloader::trackedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localFiles_->size();
}

size_t RemoteDownloader::downloadingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _downloadingMap.size();
}

size_t RemoteDownloader::waitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& [path, monitor] : _downloadingMap) {
    std::lock_guard<std::mutex> status(monitor->mutex);
    count += monitor->waiters;
  }
  return count;
}

}  // namespace tolvkit
