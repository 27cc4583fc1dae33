#include <tolvdedup-engine/restore/restore_pipeline.h>

#include <limits>
#include <set>

#include <tolvdedup-engine/restore/korvi_reader.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/pool/pipeline.h>
#include <tolvkit/service_agent/service_agent.h>

#include "restore_nodes.h"

namespace DedupEngine::API::Restore {

namespace tex = tolvkit::exception;

namespace {

constexpr uint64_t kRestoreChunk = 4096;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

uint64_t blockEnd(const tolvkit::BlockInfo& block) { return block.offset + block.chunkCount * kRestoreChunk; }

void write_data(uint64_t start, uint64_t end, DataReader& reader, uint64_t deliveredUpTo,
                const ResultCallback& callback) {
  reader.read(start, end, [&](uint64_t offset, const char* bytes, uint64_t length) {
    callback(ReadResult{bytes, offset, length, ReadResult::kData, deliveredUpTo});
  });
}

void checkOptions(uint64_t start, uint64_t length, const ExtraOpt& opt) {
  if (length > std::numeric_limits<uint64_t>::max() - start) {
    TOLV_THROW(tex::InvalidArgument, "restore range offset[%llu] len[%llu] exceeds the largest offset", ull(start),
               ull(length));
  }
  // A zero job limit would cut empty jobs for ever; a zero thread count the pool refuses after requests were made.
  if (opt.readThreads == 0 || opt.decryptThreads == 0 || opt.decompressThreads == 0 || opt.writeThreads == 0 ||
      opt.maxChunksPerJob == 0 || opt.maxBlocksPerJob == 0 || opt.maxBlocksPerRequest == 0) {
    TOLV_THROW(tex::InvalidArgument,
               "restore options need counts of at least 1: threads[%u,%u,%u,%u] maxChunksPerJob[%u] "
               "maxBlocksPerJob[%u] maxBlocksPerRequest[%u]",
               opt.readThreads, opt.decryptThreads, opt.decompressThreads, opt.writeThreads, opt.maxChunksPerJob,
               opt.maxBlocksPerJob, opt.maxBlocksPerRequest);
  }
}

}  // namespace

FileRange get_file_range(const std::vector<tolvkit::BlockInfo>& blocks) {
  if (blocks.empty()) TOLV_THROW(tex::Exception, "impossible blocks should not be empty()");
  return FileRange{blocks.front().offset, blockEnd(blocks.back()) - blocks.front().offset};
}

std::vector<tolvkit::BlockInfo> takeJob(std::deque<tolvkit::BlockInfo>& blocks, uint32_t maxChunks,
                                        uint32_t maxBlocks) {
  std::vector<tolvkit::BlockInfo> job;
  uint64_t chunks = 0;
  uint32_t taken = 1;
  while (!blocks.empty()) {
    tolvkit::BlockInfo& block = blocks.front();
    bool last = false;
    if (block.isZero) {
      job.push_back(block);
      blocks.pop_front();
    } else if (chunks >= maxChunks) {
      break;
    } else if (chunks + block.chunkCount > maxChunks) {
      const uint64_t head = maxChunks - chunks;
      job.push_back(tolvkit::BlockInfo{false, block.offset, head});
      block.offset += head * kRestoreChunk;
      block.chunkCount -= head;
      break;
    } else {
      chunks += block.chunkCount;
      job.push_back(block);
      blocks.pop_front();
    }
    last = taken >= maxBlocks;
    ++taken;
    if (last) break;
  }
  return job;
}

void SlideWindow::push(const FileRange& range) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (range.offset < nextOffset_) {
    TOLV_THROW(tex::Exception, "impossible, offset [%llu] (len [%llu]) should not smaller than offset[%llu]",
               ull(range.offset), ull(range.length), ull(nextOffset_));
  }
  const auto found = inFlight_.find(range.offset);
  if (found != inFlight_.end()) {
    TOLV_THROW(tex::Exception, "impossible, offset [%llu] (len [%llu]) already exist, insert len[%llu]",
               ull(range.offset), ull(found->second), ull(range.length));
  }
  inFlight_.emplace(range.offset, range.length);
  nextOffset_ = range.offset + range.length;
}

void SlideWindow::pop(const FileRange& range) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = inFlight_.find(range.offset);
  if (found == inFlight_.end()) {
    TOLV_THROW(tex::Exception, "impossible, offset [%llu] (len [%llu]) not found", ull(range.offset),
               ull(range.length));
  }
  if (found->second != range.length) {
    TOLV_THROW(tex::Exception, "impossible, offset [%llu] (len [%llu]) not match previous registered len [%llu]",
               ull(range.offset), ull(range.length), ull(found->second));
  }
  inFlight_.erase(found);
}

uint64_t SlideWindow::deliveredUpTo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_.empty() ? nextOffset_ : inFlight_.begin()->first;
}

DataReader::DataReader(const std::vector<ChunkMeta>& metas, const char* data, uint32_t dataSize)
    : _metas(metas), _data(data), _dataSize(dataSize) {}

const ChunkMeta& DataReader::_get_chunkmeta(uint64_t start) const {
  if (_cursor >= _metas.size()) TOLV_THROW(tex::Exception, "Impossible, no chunkmap for offset[%llu]", ull(start));
  const ChunkMeta& meta = _metas[_cursor];
  const uint64_t offset = meta.chunkMap.getOffset();
  if (start < offset || start >= offset + uint64_t{meta.chunkMap.getLength()} * kRestoreChunk) {
    TOLV_THROW(tex::Exception, "Impossible, offset[%llu] is not include in chunk map[%llu]", ull(start), ull(offset));
  }
  return meta;
}

uint64_t DataReader::_get_chunkmap_shift(const ChunkMeta& meta, uint64_t start) const {
  const uint64_t offset = meta.chunkMap.getOffset();
  const uint64_t unit = uint64_t{meta.chunkMap.getMapNum()} * kRestoreChunk;
  if (start < offset || start >= offset + unit) {
    TOLV_THROW(tex::Exception,
               "Impossible, offset[%llu] is not include in first repeat of chunk map[%llu], repeat unit[%lld]",
               ull(start), ull(offset), static_cast<long long>(unit));
  }
  return start - offset;
}

void DataReader::read(uint64_t start, uint64_t end, const Sink& sink) {
  while (start < end) {
    const ChunkMeta& meta = _get_chunkmeta(start);
    uint64_t shift = _get_chunkmap_shift(meta, start);
    const uint64_t unit = uint64_t{meta.chunkMap.getMapNum()} * kRestoreChunk;
    const uint16_t repeat = meta.chunkMap.getRepeat();
    for (uint32_t idx = 0; idx <= repeat; ++idx) {
      if (start >= end) {
        TOLV_THROW(tex::Exception,
                   "Impossible, chunkmap range exceed block info: startOffset[%llu], endOffset[%llu], current "
                   "chumkMap offset[%llu], repeatIdx[%hu]",
                   ull(start), ull(end), ull(meta.chunkMap.getOffset()), static_cast<unsigned short>(idx));
      }
      const uint64_t length = std::min(unit - shift, end - start);
      if (shift + length + _dataShift > _dataSize) {
        TOLV_THROW(tex::Exception,
                   "Impossible, size exceed data buffer's size: _dataShift[%d], shiftMapInternal[%d], len[%d], "
                   "_dataSize[%d], noneRepeatLen[%d], repeatIdx[%hu], current offset[%llu]",
                   static_cast<int>(_dataShift), static_cast<int>(shift), static_cast<int>(length),
                   static_cast<int>(_dataSize), static_cast<int>(unit), static_cast<unsigned short>(idx),
                   ull(meta.chunkMap.getOffset()));
      }
      sink(start, _data + _dataShift + shift, length);
      start += length;
      shift = 0;
    }
    _dataShift += unit;
    ++_cursor;
  }
}

ReadNode::ReadNode(const tolvkit::AuthInfo& authInfo, std::vector<std::unique_ptr<KorviReader>> readers)
    : _authInfo(authInfo), _readers(std::move(readers)) {}

KorviReader& ReadNode::_findKorviReader(int threadIdx) {
  if (threadIdx < 0 || static_cast<size_t>(threadIdx) >= _readers.size()) {
    TOLV_THROW(tex::Exception, "thread id [%d] is bigger than korvi readers count [%d]", threadIdx,
               static_cast<int>(_readers.size()));
  }
  return *_readers[static_cast<size_t>(threadIdx)];
}

void ReadNode::run(JobPtr&& job, const Emit& emit, int threadIdx) {
  if (job->blocks.empty()) TOLV_THROW(tex::InvalidArgument, "bad parameter: [%zd]", job->blocks.size());
  KorviReader& reader = _findKorviReader(threadIdx);
  const FileRange range = get_file_range(job->blocks);
  reader::ParsedReadResult parsed = reader.getData(range.offset, range.offset + range.length);
  // A job holds at most a few MiB of file data; a reply beyond 4 GiB is no answer to it.
  if (parsed.dataLen > std::numeric_limits<uint32_t>::max()) {
    TOLV_THROW(tex::DataCorrupt, "read reply of [%llu] bytes for range offset[%llu] len[%llu]", ull(parsed.dataLen),
               ull(range.offset), ull(range.length));
  }
  job->data = std::move(parsed.data);
  job->dataSize = static_cast<uint32_t>(parsed.dataLen);
  job->chunkMetas = std::move(parsed.metas);
  emit(std::move(job));
}

DecryptNode::DecryptNode(const tolvkit::AuthInfo& authInfo, std::unique_ptr<DecryptKey> topLevelKey)
    : _authInfo(authInfo), _topLevelKey(std::move(topLevelKey)) {
  if (!_topLevelKey) TOLV_THROW(tex::Exception, "Please provide private key");
}

DecryptNode::~DecryptNode() = default;

void DecryptNode::_storeDataKey(const std::vector<ChunkMeta>& metas) {
  std::lock_guard<std::mutex> lock(_mutex);
  std::set<uint64_t> missing;
  for (const ChunkMeta& meta : metas) {
    if (_dataKeys.count(meta.dataKeyId) == 0) missing.insert(meta.dataKeyId);
  }
  if (missing.empty()) return;
  const std::string pem(reinterpret_cast<const char*>(_topLevelKey->key()), _topLevelKey->keySize());
  for (const auto& [id, wrapped] : tolvkit::KorviServiceAgent::getEncryptDataKey(_authInfo, missing)) {
    _dataKeys[id] = std::make_shared<const DecryptKey>(RSADecrypt(wrapped, pem, false));
  }
}

std::shared_ptr<const DecryptKey> DecryptNode::_getDatakey(uint64_t keyId) {
  std::lock_guard<std::mutex> lock(_mutex);
  const auto found = _dataKeys.find(keyId);
  if (found == _dataKeys.end()) {
    TOLV_THROW(tex::Exception, "failed to get data key. keyId: [%lld]", static_cast<long long>(keyId));
  }
  return found->second;
}

void DecryptNode::_decryptData(RestoreJob& job) {
  _storeDataKey(job.chunkMetas);
  uint64_t outSize = 0;
  for (const ChunkMeta& meta : job.chunkMetas) outSize += reader::getSizeAfterDecrypt(meta);
  auto out = std::make_unique<char[]>(outSize);
  uint64_t pos = 0;
  for (const ChunkMeta& meta : job.chunkMetas) {
    const std::shared_ptr<const DecryptKey> key = _getDatakey(meta.dataKeyId);
    pos += reader::decryptByChunkMeta(meta, key.get(), job.data.get() + pos, job.dataSize - pos, out.get() + pos,
                                      outSize - pos);
  }
  job.data = std::move(out);
  job.dataSize = static_cast<uint32_t>(pos);
}

void DecryptNode::run(JobPtr&& job, const Emit& emit, int) {
  if (job->dataSize != 0) _decryptData(*job);
  emit(std::move(job));
}

void DecompressNode::_decompressData(RestoreJob& job) {
  uint64_t outSize = 0;
  for (const ChunkMeta& meta : job.chunkMetas) outSize += uint64_t{meta.chunkMap.getMapNum()} * kRestoreChunk;
  if (outSize > std::numeric_limits<uint32_t>::max()) {
    TOLV_THROW(tex::DataCorrupt, "decompressed job of [%llu] bytes", ull(outSize));
  }
  auto out = std::make_unique<char[]>(outSize);
  uint64_t inPos = 0;
  uint64_t outPos = 0;
  for (const ChunkMeta& meta : job.chunkMetas) {
    const uint64_t done =
        reader::decompressByChunkMeta(meta, job.data.get() + inPos, static_cast<uint32_t>(job.dataSize - inPos),
                                      out.get() + outPos, static_cast<uint32_t>(outSize - outPos));
    inPos += done & 0xffffffffu;
    outPos += done >> 32;
  }
  job.data = std::move(out);
  job.dataSize = static_cast<uint32_t>(outSize);
}

void DecompressNode::run(JobPtr&& job, const Emit& emit, int) {
  if (job->dataSize != 0) _decompressData(*job);
  emit(std::move(job));
}

WriteNode::WriteNode(uint64_t start, uint64_t end, std::shared_ptr<SlideWindow> window, ResultCallback callback)
    : _start(start), _end(end), _window(std::move(window)), _callback(std::move(callback)) {}

void WriteNode::run(JobPtr&& job, const Emit&, int) {
  DataReader reader(job->chunkMetas, job->data.get(), job->dataSize);
  for (const tolvkit::BlockInfo& block : job->blocks) {
    const uint64_t start = std::max(_start, block.offset);
    const uint64_t end = std::min(blockEnd(block), _end);
    if (start >= end) {
      TOLV_THROW(tex::Exception,
                 "impossible, start offset[%llu], end offset[%llu], block offset[%llu], chunkCount[%llu]", ull(start),
                 ull(end), ull(block.offset), ull(block.chunkCount));
    }
    const uint64_t deliveredUpTo = _window->deliveredUpTo();
    if (block.isZero) {
      _callback(ReadResult{nullptr, start, end - start, ReadResult::kZero, deliveredUpTo});
    } else {
      write_data(start, end, reader, deliveredUpTo, _callback);
    }
  }
  _window->pop(get_file_range(job->blocks));
}

void privateRestore(const tolvkit::AuthInfo& authInfo, std::unique_ptr<DecryptKey> topLevelKey,
                    std::unique_ptr<KorviReader>& mainReader, uint64_t start, uint64_t length,
                    const ResultCallback& callback, const IdleCallback& idleCallback, const ReaderFactory& factory,
                    const ExtraOpt& opt) {
  checkOptions(start, length, opt);
  const uint64_t end = start + length;
  auto window = std::make_shared<SlideWindow>();
  const int fd = mainReader->getFd();
  std::vector<std::unique_ptr<KorviReader>> readers;
  for (uint32_t i = 0; i < opt.readThreads; ++i) readers.push_back(factory(fd));
  ReadNode readNode(authInfo, std::move(readers));
  DecryptNode decryptNode(authInfo, std::move(topLevelKey));
  DecompressNode decompressNode;
  WriteNode writeNode(start, end, window, callback);

  using Pipeline = tolvkit::Pipeline<JobPtr>;
  auto stage = [](auto& node) {
    return [&node](JobPtr&& job, Pipeline::Emit emit, int idx) { node.run(std::move(job), emit, idx); };
  };
  const auto forever = tolvkit::kWaitForever;
  Pipeline pipeline({
      {opt.readThreads, 2ull * opt.readThreads, stage(readNode), forever, {}, opt.measureWaits},
      {opt.decryptThreads, 2ull * opt.decryptThreads, stage(decryptNode), forever, {}, opt.measureWaits},
      {opt.decompressThreads, 2ull * opt.decompressThreads, stage(decompressNode), forever, {}, opt.measureWaits},
      {opt.writeThreads, 2ull * opt.writeThreads, stage(writeNode), int64_t{opt.idleTimeoutSec} * 1000, idleCallback,
       opt.measureWaits},
  });

  uint64_t offset = start;
  while (offset < end) {
    std::vector<tolvkit::BlockInfo> fetched = mainReader->getBlocks(offset, end, opt.maxBlocksPerRequest);
    if (fetched.empty()) break;
    TOLV_LOG_DEBUG(
        "-------- restore: get block range [offset: %lld] [len: %lld], max block per request [%d]----------\n",
        static_cast<long long>(offset), static_cast<long long>(end - offset),
        static_cast<int>(opt.maxBlocksPerRequest));
    for (const tolvkit::BlockInfo& block : fetched) TOLV_LOG_DEBUG("block[%s]", block.str().c_str());
    const uint64_t next = blockEnd(fetched.back());
    // A reply that does not move forward would be asked for again and again.
    if (next <= offset) {
      TOLV_THROW(tex::Exception, "impossible, blocks end at [%llu], not after offset [%llu]", ull(next), ull(offset));
    }
    offset = next;
    std::deque<tolvkit::BlockInfo> list(fetched.begin(), fetched.end());
    while (!list.empty()) {
      std::vector<tolvkit::BlockInfo> blocks = takeJob(list, opt.maxChunksPerJob, opt.maxBlocksPerJob);
      const FileRange range = get_file_range(blocks);
      window->push(range);
      TOLV_LOG_DEBUG("-------- restore: split range [offset: %lld] [len: %lld]----------",
                     static_cast<long long>(range.offset), static_cast<long long>(range.length));
      for (const tolvkit::BlockInfo& block : blocks) {
        TOLV_LOG_DEBUG("-------- restore: block in split %s----------", block.str().c_str());
      }
      auto job = std::make_shared<RestoreJob>();
      job->blocks = std::move(blocks);
      try {
        pipeline.push(std::move(job));
      } catch (const tex::QueueStuck&) {
        // A stage failed and stopped the pipeline: its failure is what the caller must see.
        pipeline.join();
        throw;
      }
    }
  }
  pipeline.join();
  callback(ReadResult{nullptr, end, 0, ReadResult::kEnd, end});
}

}  // namespace DedupEngine::API::Restore
