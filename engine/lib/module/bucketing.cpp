/*
 * Stores newly addressed chunks in bucket files and holds each file's segments back until the
 * buckets they point to have closed. run() queues a job's segments under its file, then writes the
 * job's records; a record addressed to another bucket closes the open one, which lets waiting
 * segments go out as composing jobs wrapped in uploading jobs. Files leave in arrival order, and a
 * file must have received its end size before another may start. flush() closes the last bucket
 * and sends whatever is still queued.
 */
#include <tolvdedup-engine/module/bucketing.h>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/module/addressing.h>
#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;

// Whether a segment's chunks still wait for a bucket of this stream after `closed`.
bool waitsForLaterBucket(const SegmentInfo& segment, uint8_t stream, uint64_t closed) {
  // Duplicate, zero and hole segments never wait here. A new one waits only for a higher bucket of
  // the same stream: with bucket 5 closed, a segment at bucket 6 waits and one at bucket 5 does
  // not.
  switch (segment.getType()) {
    case ChunkType::Dup:
    case ChunkType::Zero:
    case ChunkType::Hole: return false;
    case ChunkType::Raw: TOLV_THROW(ex::DedupEngine::DedupException, "Invalid chunk type[%u]", unsigned{0});
    default: {
      const ChunkAddress address = segment.getAddress();
      return address.getPoolID() == stream && address.getBucketID() > closed;
    }
  }
}

}  // namespace

BucketingModule::BucketingModule(StreamState& state)
    : StateModule(ModuleType::Bucketing, state), bucketMode_(bucketModeFromFlags(state.engine.bucketFlags)) {}

BucketingModule::~BucketingModule() = default;

uint64_t BucketingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  auto* addressed = dynamic_cast<AddressedJob*>(job.get());
  if (addressed == nullptr) TOLV_THROW(ex::InvalidArgument, "Error: wrong input job type");
  return _run(*addressed, emit);
}

std::unique_ptr<ModuleTempFiles> BucketingModule::flush(const EmitFn& emit) {
  _flushBucket(emit);
  _flushJob(NO_BUCKET_ID, 0, emit);
  return nullptr;
}

uint64_t BucketingModule::_run(AddressedJob& job, const EmitFn& emit) {
  // Queued before the records are written, so that a bucket closing inside the loop can already
  // release this job's own segments.
  _addBuffer(job.file, job.eofSize, std::move(job.segments));
  job.segments.clear();
  uint64_t written = 0;
  if (job.bucketingJob) {
    for (BucketRecord& record : job.bucketingJob->records) {
      const ChunkAddress address = record.address;
      // The pool sits above bit 40 of the address ID, so a record of a foreign pool also differs
      // here and is then refused by _resetBucket().
      if (!bucket_ || (uint64_t{state_.streamId} << 40 | bucketId_) != address.getAddrID()) {
        _resetBucket(address.getPoolID(), address.getBucketID(), emit);
      }
      const uint64_t length = record.length;
      const uint16_t index =
          bucket_->writeBuf(static_cast<CompressType>(record.encoding), Chunk(std::move(record.data), length));
      // writeBuf() returns the position the chunk took; it must equal the one already handed out
      // in the address, or the segments would point at the wrong chunk.
      if (index != address.getChunkIdx()) {
        TOLV_THROW(ex::DedupEngine::DedupException, "Address not match[%s][%s]", address.str().c_str(),
                   bucket_->getPath().posix_str().c_str());
      }
      written += length;
    }
    job.bucketingJob.reset();
  }
  // No new chunk since the last bucket closed: nothing held waits for a bucket.
  if (!bucket_) _flushJob(NO_BUCKET_ID, 0, emit);
  return written;
}

void BucketingModule::_addBuffer(const std::shared_ptr<const OpenedFile>& file, int64_t eofSize,
                                 std::list<SegmentInfo>&& segments) {
  if (buffers_.empty() || buffers_.back().file != file) {
    if (!buffers_.empty() && buffers_.back().eofSize == -1) {
      TOLV_THROW(ex::DedupEngine::DedupException, "change opened file without EOFSize");
    }
    buffers_.push_back({file, -1, {}});
  }
  SegmentBuffer& last = buffers_.back();
  // Held until their buckets close, which takes one bucket's worth of new chunks: a rewrite scattered over a disk
  // makes a one-chunk segment of each changed block, and their reserved room would follow the disk's size.
  for (SegmentInfo& segment : segments) segment.releaseSpareRoom();
  last.segments.splice(last.segments.end(), segments);
  last.eofSize = eofSize;
}

void BucketingModule::_resetBucket(uint8_t pool, uint64_t bucketId, const EmitFn& emit) {
  if (pool != state_.streamId) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%u][%u]", unsigned{state_.streamId}, unsigned{pool});
  }
  // Must precede the change of bucketId_, which the flush still reads as the number of the closed
  // bucket.
  _flushBucket(emit);
  const EngineState& engine = state_.engine;
  bucket_ = std::make_unique<BucketFileWrite>(engine.repository.getPoolWritePath(), pool, bucketId, bucketMode_,
                                              engine.cryptoKeyId);
  bucketId_ = bucketId;
}

void BucketingModule::_flushBucket(const EmitFn& emit) {
  if (!bucket_) return;
  const auto [count, stored] = bucket_->flush();
  // The values are unsigned, so the check below must come before the subtraction. Ten chunks
  // stored in 20000 bytes give 40960 - 20000 = 20960 bytes saved.
  const uint64_t raw = uint64_t{count} * BUCKET_CHUNK_SIZE;
  if (raw < stored) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid chunk size[%u][%u]", unsigned{count}, unsigned{stored});
  }
  const uint64_t closed = bucketId_;
  bucket_.reset();
  _flushJob(closed, static_cast<uint32_t>(raw - stored), emit);
}

// Takes from the oldest file the leading segments that no longer wait, and goes on to the next
// file only once this one is complete, so neither files nor segments overtake each other.
void BucketingModule::_flushJob(uint64_t bucketId, uint32_t compressSize, const EmitFn& emit) {
  bool named = false;
  while (!buffers_.empty()) {
    SegmentBuffer& buffer = buffers_.front();
    std::list<SegmentInfo> ready;
    auto stop = buffer.segments.begin();
    if (bucketId == NO_BUCKET_ID) {
      stop = buffer.segments.end();
    } else {
      while (stop != buffer.segments.end() && !waitsForLaterBucket(*stop, state_.streamId, bucketId)) ++stop;
    }
    ready.splice(ready.end(), buffer.segments, buffer.segments.begin(), stop);
    if (buffer.eofSize == -1 && ready.empty()) return;
    // The end size travels only with the job that empties a finished file; earlier ones carry -1.
    const bool fileDone = buffer.eofSize != -1 && buffer.segments.empty();
    auto composing =
        std::make_unique<ComposingJob>(buffer.file, fileDone ? buffer.eofSize : -1, std::move(ready), jobCounter_++);
    // Just the first job of a closing names the bucket and its saving, so the figures go out once
    // even when several files leave together.
    std::unique_ptr<Job> uploading = named
                                         ? std::make_unique<UploadingJob>(std::move(composing))
                                         : std::make_unique<UploadingJob>(std::move(composing), bucketId, compressSize);
    if (bucketId != NO_BUCKET_ID) named = true;
    emit(uploading, -1);
    if (!fileDone) return;
    buffers_.pop_front();
  }
}

}  // namespace DedupEngine
