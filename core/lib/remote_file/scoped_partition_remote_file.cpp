#include <tolvkit/remote_file/scoped_partition_remote_file.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/remote_file/download_retry.h>
#include <tolvkit/remote_file/remote_downloader.h>

namespace tolvkit {

namespace {

namespace ex = tolvkit::exception;

constexpr uint64_t NO_BLOCK = UINT64_MAX;

Path partitionPath(const Path& path, uint64_t index) { return Path(path).join(std::to_string(index)); }

}  // namespace

ScopedFd download_and_open_block_helper(const Path& path, uint64_t seqId, uint64_t blockSize, int64_t offset,
                                        bool refresh) {
  if (blockSize == 0) TOLV_THROW(ex::InvalidArgument, "invaild block size [0] path[%s]", path.posix_str().c_str());
  RemoteDownloader* downloader = ScopedRemoteFile::getDownloader(path);
  const uint64_t size = downloader->getRemoteFileSize(path, seqId, refresh);
  if (offset < 0 || static_cast<uint64_t>(offset) >= size) {
    TOLV_THROW(ex::RemoteFile::InvaildFileSize, "invaild offset [%lld] filesize[%lu]", static_cast<long long>(offset),
               static_cast<unsigned long>(size));
  }
  const uint64_t index = static_cast<uint64_t>(offset) / blockSize;
  const uint64_t start = index * blockSize;
  const Path remote = downloader->getRemotePath(path, seqId, false);
  return downloader->rangePrepare(partitionPath(path, index), remote, start, std::min(size - start, blockSize));
}

ScopedFd download_and_open_block(const Path& path, uint64_t seqId, uint64_t blockSize, int64_t offset, int retries,
                                 bool refresh, bool retryInvalidSize) {
  return download_retry_decorator<ScopedFd>(
      [&](int attempt) {
        return download_and_open_block_helper(path, seqId, blockSize, offset, refresh || attempt > 0);
      },
      path, retries, retryInvalidSize);
}

ScopedPartitionRemoteFile::ScopedPartitionRemoteFile(const Path& path, uint64_t seqId, bool refresh, int64_t offset,
                                                     uint64_t blockSize, int retries)
    : ScopedRemoteFile(_preparePartition(path, seqId, blockSize, offset, retries, refresh), 10),
      repoPath_(path),
      seqId_(seqId),
      blockSize_(blockSize),
      downloader_(getDownloader(path)),
      partitionRetries_(retries),
      size_(downloader_->getRemoteFileSize(path, seqId, false)),
      currentBlock_(static_cast<uint64_t>(offset) / blockSize) {}

ScopedPartitionRemoteFile::~ScopedPartitionRemoteFile() = default;

ScopedFd ScopedPartitionRemoteFile::_preparePartition(const Path& path, uint64_t seqId, uint64_t blockSize,
                                                      int64_t offset, int retries, bool refresh) {
  for (;;) {
    try {
      return download_and_open_block(path, seqId, blockSize, offset, retries, refresh, false);
    } catch (const ex::FileContentChange&) {
      getDownloader(path)->clearMatchPrefix(path);
    }
  }
}

void ScopedPartitionRemoteFile::_openBlock(uint64_t index, bool secure) {
  try {
    ScopedFd block = download_and_open_block(repoPath_, seqId_, blockSize_, static_cast<int64_t>(index * blockSize_),
                                             partitionRetries_, false, secure);
    fd_ = steal_fd(std::move(block), repoPath_, fd_, 0);
    currentBlock_ = index;
  } catch (const ex::FileContentChange&) {
    downloader_->clearMatchPrefix(repoPath_);
    throw;
  }
}

bool ScopedPartitionRemoteFile::openBlockOrEnd(uint64_t index, bool secure) {
  try {
    _openBlock(index, secure);
    return true;
  } catch (const ex::RemoteFile::InvaildFileSize&) {
    return false;
  } catch (const ex::FileNotExist&) {
    TOLV_THROW(ex::DataCorrupt, "try to range download but that file[%s] range[offset[%llu]-len[%llu]] not exist ",
               repoPath_.posix_str().c_str(), static_cast<unsigned long long>(index * blockSize_),
               static_cast<unsigned long long>(blockSize_));
  }
}

size_t ScopedPartitionRemoteFile::_pread(void* buf, size_t count, uint64_t offset, bool secure) {
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  uint64_t fetchedAgain = NO_BLOCK;
  while (done < count) {
    // Past the listed end there is nothing to read; only a secure read that starts
    // there goes on to find out whether the listing is stale.
    if (offset >= size_ && (done > 0 || !secure)) break;
    const uint64_t index = offset / blockSize_;
    const uint64_t within = offset % blockSize_;
    if (index != currentBlock_ && !openBlockOrEnd(index, secure)) break;

    const uint64_t start = index * blockSize_;
    const uint64_t length = start < size_ ? std::min(size_ - start, blockSize_) : 0;
    // Never read past the partition's listed length, whatever the local file holds.
    const size_t want = within < length ? static_cast<size_t>(std::min<uint64_t>(count - done, length - within)) : 0;
    const size_t got = want == 0 ? 0 : os::preadAdv(fd_, out + done, want, within);
    if (secure && got < want) {
      // The local partition is shorter than listed: fetch it once more, then give up.
      if (fetchedAgain == index) {
        TOLV_THROW(ex::DataCorrupt, "partition[%llu] of file[%s] holds [%zu] bytes at [%llu], expect [%zu]",
                   static_cast<unsigned long long>(index), repoPath_.posix_str().c_str(), got,
                   static_cast<unsigned long long>(within), want);
      }
      fetchedAgain = index;
      downloader_->discardLocal(partitionPath(repoPath_, index));
      currentBlock_ = NO_BLOCK;
      continue;
    }
    done += got;
    if (got == 0) break;
    offset += got;
  }
  return done;
}

size_t ScopedPartitionRemoteFile::pread(void* buf, size_t count, uint64_t offset) {
  return _pread(buf, count, offset, false);
}

size_t ScopedPartitionRemoteFile::securePread(void* buf, size_t count, uint64_t offset) {
  return _pread(buf, count, offset, true);
}

size_t ScopedPartitionRemoteFile::read(void* buf, size_t count) {
  const size_t got = pread(buf, count, position_);
  position_ += got;
  return got;
}

size_t ScopedPartitionRemoteFile::secureRead(void* buf, size_t count) {
  const size_t got = securePread(buf, count, position_);
  position_ += got;
  return got;
}

int64_t ScopedPartitionRemoteFile::lseek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: base = static_cast<int64_t>(position_); break;
    case SEEK_END: base = static_cast<int64_t>(size_); break;
    default: TOLV_THROW(ex::InvalidArgument, "not support whence[%d]", whence);
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    TOLV_THROW(ex::InvalidArgument, "invaild offset [%lld]", static_cast<long long>(offset));
  }
  if (target < 0) TOLV_THROW(ex::InvalidArgument, "invaild offset [%lld]", static_cast<long long>(target));
  position_ = static_cast<uint64_t>(target);
  return target;
}

const Path& ScopedPartitionRemoteFile::getPath() const { return repoPath_; }

int64_t ScopedPartitionRemoteFile::getSize() const { return static_cast<int64_t>(size_); }

void ScopedPartitionRemoteFile::prefetch(const Path& path, uint64_t index) {
  _preparePartition(path, ANY_SEQUENCE_ID, PREFETCH_BLOCK_SIZE, static_cast<int64_t>(index * PREFETCH_BLOCK_SIZE), 10,
                    false);
}

}  // namespace tolvkit
