#include <tolvkit/remote_file/scoped_remote_file.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/path/same_path.h>
#include <tolvkit/remote_file/download_retry.h>
#include <tolvkit/remote_file/remote_downloader.h>

namespace tolvkit {

namespace {

namespace ex = tolvkit::exception;

// The process-wide registry of remote caches, in registration order. Never freed, so
// no cache is torn down while the process exits.
struct Registry {
  std::mutex mutex;                                          // _mRDL
  std::list<std::unique_ptr<RemoteDownloader>> downloaders;  // _RDL
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

RemoteDownloader* findCache(Registry& reg, const Path& cacheBase) {
  for (const auto& downloader : reg.downloaders) {
    if (isSamePath(downloader->getCacheBase(), cacheBase)) return downloader.get();
  }
  return nullptr;
}

// Hands out the descriptor of a ScopedFd, leaving it with none.
class DescriptorTaker : public ScopedFd {
 public:
  explicit DescriptorTaker(ScopedFd&& file) : ScopedFd(std::move(file)) {}
  int release() {
    const int fd = fd_;
    fd_ = -1;
    path_ = Path();
    return fd;
  }
};

}  // namespace

void ScopedRemoteFile::initRemote(const AuthInfo& account, const Path& cacheBase, const Path& remoteBase,
                                  bool useSequenceId, uint64_t quota, Mode mode, unsigned metaCapacity) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (const auto& downloader : reg.downloaders) {
    const Path& registered = downloader->getCacheBase();
    if (registered.contain(cacheBase)) {
      TOLV_THROW(ex::InvalidArgument, "input cacheBase [%s] is [%s] parent dir or conflict path",
                 cacheBase.posix_str().c_str(), registered.posix_str().c_str());
    }
    if (cacheBase.contain(registered)) {
      TOLV_THROW(ex::InvalidArgument, "input cacheBase [%s] is [%s] sub dir", cacheBase.posix_str().c_str(),
                 registered.posix_str().c_str());
    }
  }
  try {
    reg.downloaders.push_back(
        std::make_unique<RemoteDownloader>(account, cacheBase, remoteBase, useSequenceId, quota, mode, metaCapacity));
  } catch (...) {
    // A first cache that could not be built must not pin its account for the next try.
    if (reg.downloaders.empty()) RemoteDownloader::ResetDownloaderAuthInfo();
    throw;
  }
}

RemoteDownloader* ScopedRemoteFile::getDownloader(const Path& path) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (reg.downloaders.empty()) {
    TOLV_THROW(ex::Exception, "Invalid workflow: open remote file [%s] without initilize", path.posix_str().c_str());
  }
  for (const auto& downloader : reg.downloaders) {
    const Path& base = downloader->getCacheBase();
    if (path.contain(base) && !isSamePath(path, base)) return downloader.get();
  }
  TOLV_THROW(ex::Exception, "Invalid workflow: file cache base not found or conflict[%s]", path.posix_str().c_str());
}

bool ScopedRemoteFile::clearRemote(const Path& cacheBase) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (auto it = reg.downloaders.begin(); it != reg.downloaders.end(); ++it) {
    if (!isSamePath((*it)->getCacheBase(), cacheBase)) continue;
    reg.downloaders.erase(it);
    if (reg.downloaders.empty()) RemoteDownloader::ResetDownloaderAuthInfo();
    return true;
  }
  return false;
}

void ScopedRemoteFile::clearMeta(const Path& cacheBase) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (RemoteDownloader* downloader = findCache(reg, cacheBase)) downloader->clearMeta();
}

void ScopedRemoteFile::clearCache(const Path& cacheBase) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (RemoteDownloader* downloader = findCache(reg, cacheBase)) downloader->clear();
}

void ScopedRemoteFile::updateMeta(const Path& path) { getDownloader(path)->getMeta().update(path); }

ScopedRemoteFile::ScopedRemoteFile(const Path& path, bool refresh, int retries)
    : ScopedFd(_prepare(path, refresh, retries)), retries_(retries) {}

ScopedRemoteFile::ScopedRemoteFile(ScopedFd&& file, int retries) : ScopedFd(std::move(file)), retries_(retries) {}

ScopedRemoteFile::~ScopedRemoteFile() = default;

ScopedFd ScopedRemoteFile::_prepare(const Path& path, bool refresh, int retries) {
  RemoteDownloader* downloader = getDownloader(path);
  for (;;) {
    try {
      return download_retry_decorator<ScopedFd>(
          [&](int attempt) {
            const Path remote = downloader->getRemotePath(path, ANY_SEQUENCE_ID, refresh || attempt > 0);
            return downloader->prepare(path, remote);
          },
          path, retries, false);
    } catch (const ex::FileContentChange&) {
      // The local copy is of an older object: drop it and open again.
      downloader->clear(path);
    }
  }
}

size_t ScopedRemoteFile::securePread(void* buf, size_t size, uint64_t offset) {
  try {
    return download_retry_decorator<size_t>([&](int attempt) { return _securePread(buf, size, offset, attempt > 0); },
                                            getPath(), 10, true);
  } catch (const ex::FileNotExist&) {
    TOLV_THROW(ex::DataCorrupt, "securePread fail maybe you have no such size data on cloud cbBuf[%lu] offset[%lu]",
               static_cast<unsigned long>(size), static_cast<unsigned long>(offset));
  }
}

size_t ScopedRemoteFile::_securePread(void* buf, size_t size, uint64_t offset, bool reopen) {
  if (reopen) {
    const Path path = getPath();
    RemoteDownloader* downloader = getDownloader(path);
    const auto reopenInPlace = [&] {
      ScopedFd fresh = _prepare(path, false, retries_);
      const int64_t position = ScopedFd::lseek(0, SEEK_CUR);
      fd_ = steal_fd(std::move(fresh), path, fd_, position);
    };
    try {
      downloader->getMeta().update(path);
      TOLV_LOG_ERROR("updateMeta nothing need to update path[%s]", path.posix_str().c_str());
    } catch (const ex::FileContentChange&) {
      downloader->clear(path);
      reopenInPlace();
      throw;
    }
    reopenInPlace();
  }
  const size_t got = ScopedFd::pread(buf, size, offset);
  if (got != size) {
    TOLV_THROW(ex::RemoteFile::InvaildFileSize, "expect cbRead[%lu] == cbBuf[%lu]", static_cast<unsigned long>(got),
               static_cast<unsigned long>(size));
  }
  return got;
}

size_t ScopedRemoteFile::secureRead(void* buf, size_t size) {
  const int64_t position = ScopedFd::lseek(0, SEEK_CUR);
  const size_t got = securePread(buf, size, static_cast<uint64_t>(position));
  ScopedFd::lseek(static_cast<int64_t>(got), SEEK_CUR);
  return got;
}

int steal_fd(ScopedFd&& file, const Path& path, int oldFd, int64_t position) {
  if (position != 0) file.lseek(position, SEEK_SET);
  if (oldFd != -1 && ::close(oldFd) != 0) {
    const int err = errno;
    TOLV_LOG_ERROR("failed to close file[%s][%s]", path.posix_str().c_str(), std::strerror(err));
    // The descriptor table can no longer be trusted (another owner's descriptor may
    // have been closed); stopping is safer than reading the wrong file.
    std::abort();
  }
  DescriptorTaker taker(std::move(file));
  return taker.release();
}

}  // namespace tolvkit
