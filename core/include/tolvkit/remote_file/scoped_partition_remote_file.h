// A large repository file kept in the object store, read without fetching it whole: the
// file is cut into partitions of `blockSize` bytes, and a partition is fetched (a ranged
// download) into a local file of its own, "<repository path>/<index>", when a read first
// needs it. Needs a remote cache in sequence-id mode.
//
// One object belongs to one thread at a time. Objects of the same file share its
// partition files through the cache; a change of the file's object seen by one drops
// the partition files of all (open descriptors stay readable).
#pragma once

#include <cstddef>
#include <cstdint>

#include <tolvkit/path/path.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

class ScopedPartitionRemoteFile : public ScopedRemoteFile {
 public:
  // The partition size of prefetch.
  static constexpr uint64_t PREFETCH_BLOCK_SIZE = 1048576;

  // Opens the partition that holds `offset` of the file of `seqId` (ANY_SEQUENCE_ID: the
  // listed one), each partition download tried up to `retries` times; with `refresh` the
  // first try refreshes the listing. An offset outside the file raises
  // RemoteFile::InvaildFileSize "invaild offset [..] filesize[..]" at once (an empty
  // file cannot be opened); a `blockSize` of 0 InvalidArgument; tries used up
  // FileNotExist. A change of the object drops its partitions and starts over.
  ScopedPartitionRemoteFile(const Path& path, uint64_t seqId, bool refresh, int64_t offset, uint64_t blockSize,
                            int retries);
  ~ScopedPartitionRemoteFile() override;

  // Up to `count` bytes at `offset`, fewer only where the file ends; nothing is fetched
  // for bytes past the end. Only the partitions the read touches are fetched. A partition
  // that cannot be fetched: DataCorrupt; the object changed: FileContentChange after the
  // file's partitions were dropped (read again).
  size_t pread(void* buf, size_t count, uint64_t offset) override;
  // As pread, but a partition holding fewer bytes than listed is fetched anew and then
  // raises DataCorrupt, and a read starting in a partition past the end is tried
  // `retries` times (refreshing the listing) before DataCorrupt. A read that reaches the
  // true end of the file returns the bytes up to it.
  size_t securePread(void* buf, size_t count, uint64_t offset) override;
  // The same at the object's position, which then advances by the bytes read.
  size_t read(void* buf, size_t count) override;
  size_t secureRead(void* buf, size_t count) override;
  // The new position: `offset` from the start, the position or the listed size (SEEK_SET,
  // SEEK_CUR, SEEK_END); past the end is allowed. Another whence: InvalidArgument "not
  // support whence[..]"; a negative result: InvalidArgument "invaild offset [..]".
  int64_t lseek(int64_t offset, int whence) override;
  // The repository path and the listed size.
  const Path& getPath() const override;
  int64_t getSize() const override;

  // Fetches partition `index` (PREFETCH_BLOCK_SIZE bytes each) of the listed object of
  // `path` into the local cache.
  static void prefetch(const Path& path, uint64_t index);

 private:
  static ScopedFd _preparePartition(const Path& path, uint64_t seqId, uint64_t blockSize, int64_t offset, int retries,
                                    bool refresh);
  void _openBlock(uint64_t index, bool secure);
  // _openBlock; false when the partition lies past the end of the file.
  bool openBlockOrEnd(uint64_t index, bool secure);
  size_t _pread(void* buf, size_t count, uint64_t offset, bool secure);

  Path repoPath_;
  uint64_t seqId_;
  uint64_t blockSize_;
  RemoteDownloader* downloader_;
  int partitionRetries_;
  uint64_t size_;
  uint64_t position_ = 0;
  uint64_t currentBlock_;
};

// One try of fetching and opening the partition of `path` that holds `offset`.
ScopedFd download_and_open_block_helper(const Path& path, uint64_t seqId, uint64_t blockSize, int64_t offset,
                                        bool refresh);
// download_retry_decorator over download_and_open_block_helper; every retry refreshes
// the listing first.
ScopedFd download_and_open_block(const Path& path, uint64_t seqId, uint64_t blockSize, int64_t offset, int retries,
                                 bool refresh, bool retryInvalidSize);

}  // namespace tolvkit
