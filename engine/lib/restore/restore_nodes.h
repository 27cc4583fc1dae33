// The pieces of the restore pipeline: the job, the window of jobs in flight, the cutting of block lists into jobs,
// the four stages and the reader that walks a job's decoded chunk-map records. Private to the restore.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/restore/restore_pipeline.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine::API::Restore {

struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct RestoreJob {
  std::vector<tolvkit::BlockInfo> blocks;  // file order
  std::vector<ChunkMeta> chunkMetas;       // filled by the read stage
  std::unique_ptr<char[]> data;            // as read, then decrypted, then decompressed
  uint32_t dataSize = 0;
};

using JobPtr = std::shared_ptr<RestoreJob>;
using Emit = std::function<void(JobPtr&&)>;

// From the first block's offset to the end of the last; Exception for no block.
FileRange get_file_range(const std::vector<tolvkit::BlockInfo>& blocks);

// Takes the next job's blocks from the front of `blocks`: zero blocks are free, data blocks add up to at most
// maxChunks chunks (the block crossing the limit is split), at most maxBlocks blocks.
std::vector<tolvkit::BlockInfo> takeJob(std::deque<tolvkit::BlockInfo>& blocks, uint32_t maxChunks, uint32_t maxBlocks);

// The ranges of jobs queued but not yet delivered. Thread-safe.
class SlideWindow {
 public:
  // Ranges are pushed in ascending order; Exception for one below the last end or an offset already in flight.
  void push(const FileRange& range);
  // Exception unless exactly this range is in flight.
  void pop(const FileRange& range);
  // The smallest offset in flight, or the end of the last range pushed.
  uint64_t deliveredUpTo() const;

 private:
  mutable std::mutex mutex_;
  uint64_t nextOffset_ = 0;
  std::map<uint64_t, uint64_t> inFlight_;
};

// Walks a job's plain data record by record; a repeated record's unit is delivered once per repetition. Made once
// per job: its cursor carries over from one data block to the next.
class DataReader {
 public:
  using Sink = std::function<void(uint64_t offset, const char* bytes, uint64_t length)>;

  DataReader(const std::vector<ChunkMeta>& metas, const char* data, uint32_t dataSize);
  // Delivers [start, end), which must begin in the first repetition of the next unread record and cover every
  // repetition of each record it reaches; Exception otherwise.
  void read(uint64_t start, uint64_t end, const Sink& sink);

 private:
  const ChunkMeta& _get_chunkmeta(uint64_t start) const;
  uint64_t _get_chunkmap_shift(const ChunkMeta& meta, uint64_t start) const;

  const std::vector<ChunkMeta>& _metas;
  size_t _cursor = 0;
  const char* _data;
  uint32_t _dataSize;
  uint64_t _dataShift = 0;
};

class ReadNode {
 public:
  ReadNode(const tolvkit::AuthInfo& authInfo, std::vector<std::unique_ptr<KorviReader>> readers);
  void run(JobPtr&& job, const Emit& emit, int threadIdx);

 private:
  KorviReader& _findKorviReader(int threadIdx);

  tolvkit::AuthInfo _authInfo;
  std::vector<std::unique_ptr<KorviReader>> _readers;
};

class DecryptNode {
 public:
  // Exception "Please provide private key" for a null key.
  DecryptNode(const tolvkit::AuthInfo& authInfo, std::unique_ptr<DecryptKey> topLevelKey);
  ~DecryptNode();
  void run(JobPtr&& job, const Emit& emit, int threadIdx);

 private:
  void _decryptData(RestoreJob& job);
  void _storeDataKey(const std::vector<ChunkMeta>& metas);
  std::shared_ptr<const DecryptKey> _getDatakey(uint64_t keyId);

  tolvkit::AuthInfo _authInfo;
  std::unique_ptr<DecryptKey> _topLevelKey;
  std::mutex _mutex;
  std::map<uint64_t, std::shared_ptr<const DecryptKey>> _dataKeys;
};

class DecompressNode {
 public:
  void run(JobPtr&& job, const Emit& emit, int threadIdx);

 private:
  static void _decompressData(RestoreJob& job);
};

class WriteNode {
 public:
  WriteNode(uint64_t start, uint64_t end, std::shared_ptr<SlideWindow> window, ResultCallback callback);
  void run(JobPtr&& job, const Emit& emit, int threadIdx);

 private:
  uint64_t _start;
  uint64_t _end;
  std::shared_ptr<SlideWindow> _window;
  ResultCallback _callback;
};

}  // namespace DedupEngine::API::Restore
