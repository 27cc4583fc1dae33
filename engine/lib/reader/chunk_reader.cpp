/*
 * Reads chunks out of bucket files through a pipeline with one thread per stage. addAsyncRead cuts
 * a request into pieces and queues them; depending on the repository, the stages read, decrypt and
 * decompress a piece and place its plain bytes in the caller's buffer. In read-write mode, queued
 * callbacks travel through the same stages and run in a final one, after the reads queued before
 * them. A caller prepares a mode, adds jobs and then waits, and the buffers have to stay alive
 * until the wait is over. read() does all of this in one blocking call.
 */
#include <tolvdedup-engine/reader/chunk_reader.h>

#include <sys/types.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/pool/pipeline.h>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/repository/data_key_reader.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

constexpr uint64_t kReaderChunk = BUCKET_CHUNK_SIZE;
constexpr uint64_t kReaderQueueBound = 8;

}  // namespace

using ChunkDataKey = std::array<unsigned char, 32>;

// One piece of a read request, or a write job when `write` is set.
struct PipelineData {
  // Address of the request's first chunk, the same for all its pieces; `index` tells where this
  // piece starts.
  uint64_t address = 0;
  uint64_t offset = 0;
  char* destination = nullptr;
  uint64_t length = 0;
  uint16_t index = 0;
  // Bytes to skip in the piece's first chunk; its later chunks are used from their start.
  uint16_t inChunk = 0;
  uint16_t count = 0;
  std::function<void()> write;
  std::unique_ptr<char[]> raw;  // decrypt pipeline: whole chunks as stored
  uint64_t rawLength = 0;
  // A copy shared by the pieces of one request, so the stage threads need nothing from
  // DataKeyReader.
  std::shared_ptr<const ChunkDataKey> key;
  std::unique_ptr<char[]> stored;  // decompress pipeline: the chunks' stored bytes
  std::list<std::pair<CompressType, uint16_t>> entries;

  // Drops the 16-bit chunk index; decrypt_chunk joins the two again with `bucketKey << 16 |
  // index`.
  uint64_t bucketKey() const { return address >> 16; }
};

using ChunkPipeline = tolvkit::Pipeline<PipelineData>;

struct ChunkReader::Impl {
  Impl(const tolvkit::Path& root, std::shared_ptr<DecryptKey> key) : poolPath(Repository::getPoolPath(root)) {
    const RepoConfig config = loadRepoConfig(root);
    if (config.hasEncrypt() && !key) {
      TOLV_THROW(DedupException, "invalid workflow: repo [%s] is encrypted but no private key provided",
                 root.posix_str().c_str());
    }
    if (key) keys = std::make_unique<DataKeyReader>(root, std::move(key));
    compress = config.hasCompress();
  }

  std::shared_ptr<BucketFileRead> get(uint64_t bucketKey) {
    std::lock_guard<std::mutex> guard(lock);
    // The shared_ptr is copied under the lock, so a reader that another thread's insert evicts
    // from the cache stays open for the job still using it.
    if (auto* found = buckets.get(bucketKey)) return *found;
    auto reader = std::make_shared<BucketFileRead>(poolPath, static_cast<uint8_t>(bucketKey >> 40),
                                                   bucketKey & ChunkAddress::MAX_BUCKET_ID, false);
    buckets.set(bucketKey, std::shared_ptr<BucketFileRead>(reader));
    return reader;
  }

  std::vector<ChunkPipeline::NodeInfo> stages(bool readWrite);
  void open(bool readWrite);
  void close() {
    // Nothing to do when not opened or already closed, so the destructor can call this after a
    // failed wait has closed the pipeline.
    if (!pipeline) return;
    readPrepared = readWritePrepared = false;
    // Taken out of the member first: join() may raise a stage's failure, and by then the flags and
    // the pointer already say closed, ready for the next open().
    std::unique_ptr<ChunkPipeline> closing = std::move(pipeline);
    closing->join();
  }

  // Stage functions; each hands write jobs on untouched.
  void readPlain(PipelineData& job);
  void readRaw(PipelineData& job);
  void decryptRaw(PipelineData& job);
  void readStored(PipelineData& job);
  void decryptStored(PipelineData& job);
  void decompress(PipelineData& job);

  tolvkit::Path poolPath;
  bool compress = false;
  // At most one of the two flags is true: open() closes the other mode's pipeline first, and
  // close() clears both.
  bool readPrepared = false;
  bool readWritePrepared = false;
  std::mutex lock;  // guards `buckets`: every stage thread opens bucket readers
  tolvkit::LRUCache<uint64_t, std::shared_ptr<BucketFileRead>, BUCKET_CACHE> buckets;
  std::unique_ptr<DataKeyReader> keys;  // caller's thread only
  // Declared last and so destroyed first, because the stage threads reach `buckets` and `lock`
  // through `this`.
  std::unique_ptr<ChunkPipeline> pipeline;
};

namespace {

// Wraps `work` as a stage. Despite its name, passWrites decides for read jobs too whether they go
// on; false makes this stage the end of the pipeline.
ChunkPipeline::NodeInfo chunkStage(std::function<void(PipelineData&)> work, bool passWrites = true) {
  ChunkPipeline::NodeInfo info;
  // A single thread keeps jobs in the order they were pushed, which is why a write callback runs
  // after the earlier reads.
  info.threadNum = 1;
  info.queueSize = kReaderQueueBound;
  info.timeout = tolvkit::kWaitForever;
  info.func = [work = std::move(work), passWrites](PipelineData&& job, ChunkPipeline::Emit emit, int) {
    if (job.write) {
      if (passWrites) emit(std::move(job));
      return;
    }
    work(job);
    if (passWrites) emit(std::move(job));
  };
  return info;
}

}  // namespace

std::vector<ChunkPipeline::NodeInfo> ChunkReader::Impl::stages(bool readWrite) {
  std::vector<std::function<void(PipelineData&)>> reads;
  // Compressed chunks vary in stored size, so they take the path that carries `entries`; otherwise
  // chunks are read at full size. A compressed repository with keys in read-write mode gets four
  // stages: readStored, decryptStored, decompress and the writer.
  if (compress) {
    reads.push_back([this](PipelineData& job) { readStored(job); });
    if (keys) reads.push_back([this](PipelineData& job) { decryptStored(job); });
    reads.push_back([this](PipelineData& job) { decompress(job); });
  } else if (keys) {
    reads.push_back([this](PipelineData& job) { readRaw(job); });
    reads.push_back([this](PipelineData& job) { decryptRaw(job); });
  } else {
    reads.push_back([this](PipelineData& job) { readPlain(job); });
  }
  std::vector<ChunkPipeline::NodeInfo> nodes;
  for (size_t i = 0; i < reads.size(); ++i) {
    // A read job leaves at the last read stage; only write jobs travel on to the write stage.
    const bool last = i + 1 == reads.size();
    if (last && readWrite) {
      // Borrows only the thread and queue settings. The empty `work` passed here would throw if
      // called, so func must be replaced, as is done for the writer too.
      ChunkPipeline::NodeInfo info = chunkStage({});
      info.func = [work = std::move(reads[i])](PipelineData&& job, ChunkPipeline::Emit emit, int) {
        if (!job.write) {
          work(job);
          return;
        }
        emit(std::move(job));
      };
      nodes.push_back(std::move(info));
    } else {
      nodes.push_back(chunkStage(std::move(reads[i]), !last));
    }
  }
  if (readWrite) {
    ChunkPipeline::NodeInfo writer = chunkStage({});
    writer.func = [](PipelineData&& job, ChunkPipeline::Emit, int) {
      if (job.write) job.write();
    };
    nodes.push_back(std::move(writer));
  }
  return nodes;
}

void ChunkReader::Impl::open(bool readWrite) {
  bool& wanted = readWrite ? readWritePrepared : readPrepared;
  if (wanted) return;
  if (readWrite ? readPrepared : readWritePrepared) {
    try {
      close();
    } catch (const std::exception& e) {
      // Its reads were never awaited; their failure concerns no one now.
      TOLV_LOG_WARN("closing the previous chunk pipeline failed: %s", e.what());
    }
  }
  pipeline = std::make_unique<ChunkPipeline>(stages(readWrite));
  // Set only once the pipeline exists; if building it throws, the reader stays unprepared.
  wanted = true;
}

void ChunkReader::Impl::readPlain(PipelineData& job) {
  const std::shared_ptr<BucketFileRead> bucket = get(job.bucketKey());
  uint64_t done = 0;
  // With 4096-byte chunks, inChunk 100 and length 5000 take 3996 bytes from offset 100 of the
  // first chunk, then 1004 from the start of the second.
  for (uint16_t k = 0; done < job.length; ++k) {
    const uint64_t skip = k == 0 ? job.inChunk : 0;
    const uint64_t n = std::min(job.length - done, kReaderChunk - skip);
    bucket->read(static_cast<uint16_t>(job.index + k), skip, job.destination + done, n);
    done += n;
  }
}

void ChunkReader::Impl::readRaw(PipelineData& job) {
  const std::shared_ptr<BucketFileRead> bucket = get(job.bucketKey());
  // Whole chunks even for a partial piece, since the next stage decrypts each chunk from its
  // start.
  job.rawLength = uint64_t{job.count} * kReaderChunk;
  job.raw.reset(new char[job.rawLength]());
  for (uint16_t k = 0; k < job.count; ++k) {
    bucket->read(static_cast<uint16_t>(job.index + k), 0, job.raw.get() + k * kReaderChunk, kReaderChunk);
  }
}

void ChunkReader::Impl::decryptRaw(PipelineData& job) {
  uint64_t done = 0;
  uint64_t consumed = 0;
  char scratch[kReaderChunk];
  for (uint16_t k = 0; done < job.length && consumed < job.rawLength; ++k) {
    if (job.rawLength - consumed < kReaderChunk) {
      TOLV_THROW(DedupException, "invalid workflow dataSize[%zd] cbDecrypt[%zd]", static_cast<ssize_t>(job.rawLength),
                 static_cast<ssize_t>(consumed));
    }
    const uint16_t index = static_cast<uint16_t>(job.index + k);
    const uint64_t skip = k == 0 ? job.inChunk : 0;
    const uint64_t n = std::min(kReaderChunk - skip, job.length - done);
    // A whole chunk is decrypted straight into place. A partial one goes through scratch, because
    // decrypting writes a full chunk and would run over neighbouring bytes at the destination.
    if (n == kReaderChunk) {
      decrypt_chunk(job.bucketKey(), index, job.key->data(), job.raw.get() + consumed, kReaderChunk,
                    job.destination + done);
    } else {
      decrypt_chunk(job.bucketKey(), index, job.key->data(), job.raw.get() + consumed, kReaderChunk, scratch);
      std::memcpy(job.destination + done, scratch + skip, n);
    }
    consumed += kReaderChunk;
    done += n;
  }
}

void ChunkReader::Impl::readStored(PipelineData& job) {
  const std::shared_ptr<BucketFileRead> bucket = get(job.bucketKey());
  // Compacted chunks come back with a stored size of 0 and are refused when decoded.
  auto [bytes, entries] = bucket->read(job.index, job.count, true);
  job.stored = std::move(bytes);
  job.entries = std::move(entries);
}

void ChunkReader::Impl::decryptStored(PipelineData& job) {
  char scratch[kReaderChunk];
  uint64_t at = 0;
  uint16_t k = 0;
  for (const auto& [type, size] : job.entries) {
    // Checked before decrypting, because scratch holds one chunk at most.
    if (size > kReaderChunk) TOLV_THROW(ex::DataCorrupt, "stored chunk of %u bytes", unsigned{size});
    if (size > 0) {
      decrypt_chunk(job.bucketKey(), static_cast<uint16_t>(job.index + k), job.key->data(), job.stored.get() + at, size,
                    scratch);
      std::memcpy(job.stored.get() + at, scratch, size);
    }
    at += size;
    // Counts empty entries too: the index feeds the IV, so leaving one out would garble the chunks
    // after it.
    ++k;
  }
}

void ChunkReader::Impl::decompress(PipelineData& job) {
  ChunkMeta meta;
  // Replaces the request's chunk index with this piece's. With 4096-byte chunks, a request at
  // chunk 100 whose piece begins 8192 bytes in gets index 102.
  meta.chunkMap = ChunkMapRead(0, ChunkAddress((job.address & ~uint64_t{0xffff}) | job.index), job.count, 0, false);
  uint64_t storedTotal = 0;
  for (const auto& [type, size] : job.entries) {
    switch (type) {
      case CompressType::Uncompressed:
        if (size != kReaderChunk) TOLV_THROW(DedupException, "Invalid workflow [%u]", unsigned{size});
        break;
      case CompressType::LZ4:
      case CompressType::ZSTD:
        if (size == 0) TOLV_THROW(DedupException, "decompressing compacted chunk");
        break;
      case CompressType::Compacted: TOLV_THROW(DedupException, "decompressing compacted chunk");
      default:
        // A form no writer produces: its bytes cannot be turned into data.
        TOLV_THROW(ex::DataCorrupt, "unknown stored form [%u] of chunk [%u] in bucket [%llu]",
                   unsigned{static_cast<uint8_t>(type)}, unsigned{job.index},
                   static_cast<unsigned long long>(job.bucketKey()));
    }
    meta.compressInfos.push_back(CompressInfo{static_cast<uint8_t>(type), size});
    storedTotal += size;
  }
  const uint64_t plainLength = uint64_t{job.count} * kReaderChunk;
  // Decoding produces whole chunks, so only a piece that starts and ends on chunk borders can go
  // straight to the destination. Others are decoded aside and the wanted part is copied.
  const bool whole = job.inChunk == 0 && job.length == plainLength;
  std::unique_ptr<char[]> plain(whole ? nullptr : new char[plainLength]);
  char* target = whole ? job.destination : plain.get();
  reader::decompressByChunkMeta(meta, job.stored.get(), static_cast<uint32_t>(storedTotal), target,
                                static_cast<uint32_t>(plainLength));
  if (!whole) std::memcpy(job.destination, plain.get() + job.inChunk, job.length);
}

ChunkReader::ChunkReader(const tolvkit::Path& root, std::shared_ptr<DecryptKey> key)
    : impl_(std::make_unique<Impl>(root, std::move(key))) {}

ChunkReader::~ChunkReader() {
  // The failure of a read that was not awaited surfaces in close(); it is logged, since a
  // destructor must not throw.
  try {
    impl_->close();
  } catch (const std::exception& e) {
    TOLV_LOG_WARN("chunk reader closed with a failed read: %s", e.what());
  }
}

void ChunkReader::prepareAsyncRead() { impl_->open(false); }

void ChunkReader::prepareAsyncReadWrite() { impl_->open(true); }

void ChunkReader::addAsyncRead(const ChunkAddress& address, uint64_t offset, char* buf, size_t len) {
  if (!impl_->readPrepared && !impl_->readWritePrepared) {
    TOLV_THROW(DedupException, "invalid workflow please preapre first");
  }
  if (len == 0) return;
  std::shared_ptr<const ChunkDataKey> key;
  if (impl_->keys) {
    // Runs on the caller's thread, where `keys` has to be used. The key id comes from the bucket,
    // so one lookup serves the entire request, which must therefore lie in a single bucket.
    const std::shared_ptr<BucketFileRead> bucket = impl_->get(address.getAddrID());
    const DecryptKey* dataKey = impl_->keys->getKey(bucket->getKeyId());
    auto bytes = std::make_shared<ChunkDataKey>();
    std::memcpy(bytes->data(), dataKey->key(), bytes->size());
    key = std::move(bytes);
  }
  const uint64_t piece = impl_->readWritePrepared ? READ_WRITE_PIECE : READ_PIECE;
  for (uint64_t done = 0; done < len;) {
    const uint64_t at = offset + done;
    // Cuts at multiples of `piece`, counted in the request's offsets. If `piece` were 16384,
    // offset 10000 and len 20000 would give 6384 bytes and then 13616.
    const uint64_t n = std::min<uint64_t>(len - done, piece - at % piece);
    PipelineData job;
    job.address = address.value();
    job.offset = at;
    job.destination = buf + done;
    job.length = n;
    job.index = static_cast<uint16_t>(address.getChunkIdx() + at / kReaderChunk);
    job.inChunk = static_cast<uint16_t>(at % kReaderChunk);
    // Rounds up to the number of chunks touched. With 4096-byte chunks, offset 10000 and n 6384
    // give inChunk 1808 and (1808 + 4095 + 6384) / 4096 = 2.
    job.count = static_cast<uint16_t>((job.inChunk + kReaderChunk - 1 + n) / kReaderChunk);
    job.key = key;
    impl_->pipeline->push(std::move(job));
    done += n;
  }
}

void ChunkReader::addAsyncWrite(std::function<void()> cb) {
  // A read-only pipeline would not do: its last stage drops write jobs without running them. The
  // callback runs on the writer stage's thread, so whatever it refers to must live until then.
  if (!impl_->readWritePrepared) TOLV_THROW(DedupException, "invalid workflow please preapre write first");
  PipelineData job;
  job.write = std::move(cb);
  impl_->pipeline->push(std::move(job));
}

void ChunkReader::waitAsyncRead() {
  if (!impl_->readPrepared && !impl_->readWritePrepared) {
    TOLV_THROW(DedupException, "invalid workflow please preapre first");
  }
  try {
    // Waits for the queued jobs to go through. A failed stage shows up as QueueStuck; close() then
    // raises its exception and leaves the reader unprepared, so the caller has to prepare again.
    impl_->pipeline->lockFlush(0);
    impl_->pipeline->unlock();
  } catch (const ex::QueueStuck&) {
    // Joining raises what stopped the stage.
    impl_->close();
  }
}

size_t ChunkReader::read(const ChunkAddress& address, uint64_t offset, char* buf, size_t len) {
  // Switches to read-only mode, closing a read-write pipeline if one is open.
  prepareAsyncRead();
  addAsyncRead(address, offset, buf, len);
  waitAsyncRead();
  return len;
}

void decrypt_chunk(uint64_t bucketKey, uint16_t index, const unsigned char* key, const char* src, uint16_t len,
                   char* dst) {
  if (key == nullptr || src == nullptr || dst == nullptr) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid workflow buffer is nullptr");
  }
  unsigned char iv[16];
  // The IV comes from the chunk's own address, so bucket key and index must be those it was
  // encrypted under; CTR mode reports no error for a wrong one and just yields garbage.
  getInitialVector(ChunkAddress(bucketKey << 16 | index), iv);
  aes256CtrDecrypt(src, len, key, iv, dst);
}

}  // namespace DedupEngine
