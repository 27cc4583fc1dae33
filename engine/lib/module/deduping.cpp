/*
 * Classifies the chunks of one file at a time as duplicate or new against a cache of bucket
 * fingerprints and emits them in file order. Chunks wait in pending_ until a window is full;
 * phase1 then loads a bucket that the sample index suggests and moves the window to ready_, from
 * where phase2 classifies and emits them. A chunk is first compared with the successor of the last
 * hit, then looked up in the cache, and on a miss looked up again if another bucket could be
 * loaded. Buffers and hit state carry over from job to job until the end of the file resets them.
 */
#include <tolvdedup-engine/module/deduping.h>

#include <algorithm>
#include <iterator>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/popular_select.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/exception.h>

#include "module/dedup_stage_common.h"

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

// Null when the file has no previous version.
const FileInfo* dedupSource(const OpenedFile& file) { return file.getSourceFileInfo(SourceReferenceType::Source); }

// The bucket next to `addrID` in the same pool, `step` apart; nothing past either end.
std::optional<uint64_t> neighbourBucket(uint64_t addrID, int step) {
  const uint64_t bucket = addrID & BUCKET_ID_MASK;
  // Stepping past either end would borrow from or carry into the pool bits above the bucket number
  // and so name a bucket of another pool.
  if ((step < 0 && bucket == 0) || (step > 0 && bucket == BUCKET_ID_MASK)) return std::nullopt;
  // Just the sign of `step` counts; the move is always by one bucket.
  return step < 0 ? addrID - 1 : addrID + 1;
}

}  // namespace

DedupingModule::DedupingModule(StreamState& state)
    : StateModule(ModuleType::Deduping, state),
      cache_(state.engine.memoryLimit.cacheMaxRecord, state.engine.memoryLimit.cacheMaxHashNum, false) {}

DedupingModule::~DedupingModule() = default;

// runFileJob refuses a concurrent call rather than waiting, and takes the chunk count for the
// result before _run converts the job or passes it on.
uint64_t DedupingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  return detail::runFileJob(runLock_, std::move(job),
                            [&](std::unique_ptr<FileJob> fileJob) { _run(std::move(fileJob), emit); });
}

// Releases open readers only. Held chunks and hit state survive, so a file can go on after a
// checkpoint, and _getCompRead reopens the record when next needed.
std::unique_ptr<ModuleTempFiles> DedupingModule::flush(const EmitFn&) {
  compRead_.reset();
  cache_.resetIO();
  return nullptr;
}

uint32_t DedupingModule::sampleRate() const { return state_.engine.sampleIndex->getSampleRate(); }

void DedupingModule::initFile(std::shared_ptr<const OpenedFile> file) {
  file_ = std::move(file);
  // Without a previous version srcFile_ stays null, and missAndLoad then skips that source.
  if (dedupSource(*file_) != nullptr) srcFile_ = std::make_unique<PreviousBucketCursor>();
}

void DedupingModule::resetFile() {
  // Checked before anything is cleared, since chunks still held here would be lost from the file.
  if (!pending_.empty() || !ready_.empty()) {
    TOLV_THROW(DedupException, "invalid workflow, buffer not empty[%zu][%zu]", pending_.size(), ready_.size());
  }
  srcFile_.reset();
  file_.reset();
  compRead_.reset();
  // lastHitRec_ may keep its old value: with hitRun_ at 0, updateHitRun arrives at 1 on either
  // branch. The cache is kept too, so the next file can hit buckets loaded for this one.
  hitRun_ = 0;
  nextOffset_ = 0;
  nextRec_ = 0;
  nextAddrID_ = 0;
  dupControl_.reset();
}

CompositionRead& DedupingModule::_getCompRead() {
  if (!compRead_) compRead_ = detail::openPreviousVersion(state_.engine.repository.getCompPath(), file_.get());
  return *compRead_;
}

void DedupingModule::_run(std::unique_ptr<FileJob> job, const EmitFn& emit) {
  if (!file_) {
    // The first job after a reset binds the stage to its file. Later jobs must carry the same
    // OpenedFile object; an equal path is not enough.
    initFile(job->file);
  } else if (file_ != job->file) {
    TOLV_THROW(DedupException, "Invalid workflow[%s][%s]", file_->path.posix_str().c_str(),
               job->file ? job->file->path.posix_str().c_str() : "");
  }
  // Must come before the type is tested: a short zero run is converted so that its blocks are
  // classified like data, while a longer one passes whole.
  if (job->jobType == JobType::JobZero && job->chunkNum <= SMALL_ZERO_RUN) job->convert();
  // Read now because the job may have been given away by the time the reset is decided.
  const bool eof = job->isEOF();
  if (job->jobType == JobType::JobData) {
    phase1(file_->hotId, job->exportChunk(), eof);
    phase2(*job, emit);
  } else {
    // A long zero run or a hole: everything held for the file leaves before it.
    phase1(file_->hotId, {}, true);
    phase2(*job, emit);
    // emit takes a reference to a std::unique_ptr<Job>, so the job needs a named pointer of the
    // base type.
    std::unique_ptr<Job> out = std::move(job);
    emit(out, -1);
  }
  if (eof) resetFile();
}

// Without `flush` an incomplete window waits for later jobs: with 2 * WINDOW + 10 chunks pending,
// two windows move on and 10 chunks stay.
void DedupingModule::phase1(uint16_t hotID, std::list<ChunkInfo>&& chunks, bool flush) {
  pending_.splice(pending_.end(), chunks);
  while (pending_.size() >= WINDOW || (flush && !pending_.empty())) {
    const size_t count = std::min(WINDOW, pending_.size());
    // Has to precede the splice, as it reads the window from the front of pending_.
    loadWindowBucket(hotID, count);
    ready_.splice(ready_.end(), pending_, pending_.begin(), std::next(pending_.begin(), static_cast<long>(count)));
  }
}

void DedupingModule::loadWindowBucket(uint16_t hotID, size_t count) {
  EngineState& engine = state_.engine;
  std::map<uint64_t, CandPos> candidates = collectCandidates(
      engine.sampleIndex->getSampleIndexRead(), engine.hotManager->loadHotIndexRead(hotID), pending_.begin(), count);
  // Cached buckets need no load, so the choice is made among the others and may add a bucket the
  // window's samples point to less often.
  std::erase_if(candidates, [this](const auto& entry) { return cache_.data().isCached(entry.first); });
  if (candidates.empty()) return;
  const auto [chosen, firstPosition] = popularSelect(candidates);
  cache_.load(*engine.poolControl, {{chosen, true, CacheSource::SampleIndex}}, {});

  const ChunkInfo& first = *std::next(pending_.begin(), firstPosition);
  // Finds where in the bucket the sample lies. If the full fingerprint is absent although the
  // sample key matched, the bucket stays loaded and just the neighbour is left out.
  const uint32_t record = cache_.find(first.fingerprint.data());
  if (record == CuckooHash::NOT_FOUND) {
    TOLV_LOG_INFO("Load Cache key missing, may be sample key conflict");
    return;
  }
  const CacheHit hit = cache_.data().hitGet(record);
  // A sample near the start of its bucket: the run it belongs to may begin in the bucket before.
  if (hit.kind == CacheHit::BUCKET_CHUNK && hit.address.getAddrID() == chosen &&
      hit.address.getChunkIdx() <= sampleRate()) {
    if (const auto before = neighbourBucket(chosen, -1)) {
      cache_.load(*engine.poolControl, {}, {{*before, true, CacheSource::SampleIndexNeighbor}});
    }
  }
}

// Outside flush mode a pass starts only with PASS chunks plus a reserve in ready_, so the reserve
// stays behind as unclassified chunks.
void DedupingModule::phase2(const FileJob& job, const EmitFn& emit) {
  const size_t threshold = std::min(sampleRate(), MAX_RESERVE) + PASS;
  const bool lastData = job.jobType == JobType::JobData && job.isEOF();
  const bool flushMode = job.jobType != JobType::JobData || lastData;
  // The loop below would not run on an empty list, and the file size would be lost; an empty job
  // carries it instead.
  if (lastData && ready_.empty()) {
    std::unique_ptr<Job> out = std::make_unique<FileJob>(file_, job.eofSize, std::list<ChunkInfo>());
    emit(out, -1);
    return;
  }
  while (ready_.size() >= threshold || (flushMode && !ready_.empty())) {
    // An open short run stays at the head of the list, already classified.
    size_t counter = dupControl_.hasShortRun() ? dupControl_.count() : 0;
    // The held run counts towards PASS and is skipped, since classify throws on a chunk already
    // marked as duplicate. A held run of 20 leaves room for PASS - 20 more.
    auto it = std::next(ready_.begin(), static_cast<long>(counter));
    for (; counter < PASS && it != ready_.end(); ++it, ++counter) classify(it);

    auto cut = it;
    if (flushMode && it == ready_.end()) {
      // Nothing can extend the run within ready_ any more, so it is settled now and all chunks
      // leave.
      dupControl_.flushRollback(job, ready_.end());
      hitRun_ = 0;
    } else if (dupControl_.hasShortRun()) {
      // Holds back the undecided run: if the last 5 chunks form it, PASS - 5 are emitted and those
      // 5 head the next pass.
      cut = std::prev(it, dupControl_.count());
    }
    std::list<ChunkInfo> records;
    records.splice(records.end(), ready_, ready_.begin(), cut);
    // The size goes with the job that empties ready_; earlier jobs of the same flush carry -1.
    const int64_t eofSize = lastData && ready_.empty() ? job.eofSize : -1;
    std::unique_ptr<Job> out = std::make_unique<FileJob>(file_, eofSize, std::move(records));
    emit(out, -1);
  }
}

void DedupingModule::updateHitRun(uint32_t recordId) {
  // Counts hits on consecutive records: 7, 8, 9 give 1, 2, 3, and a jump to 20 starts again at 1.
  // Stopping at HIT_RUN keeps the equality test in missAndLoad true for longer runs.
  hitRun_ = recordId == lastHitRec_ + 1 ? static_cast<uint8_t>(std::min<int>(hitRun_ + 1, HIT_RUN)) : 1;
  lastHitRec_ = recordId;
}

CacheHit DedupingModule::lookup(const ChunkInfo& chunk) {
  const uint32_t record = cache_.find(chunk.fingerprint.data());
  if (record == CuckooHash::NOT_FOUND) return {};
  return cache_.data().hitGet(record);
}

void DedupingModule::classify(Position it) {
  ChunkInfo& chunk = *it;
  switch (chunk.type) {
    case ChunkType::Raw: {
      if (checkNextDup(it)) return;
      CacheHit hit = lookup(chunk);
      // The second lookup is worthwhile only after a load. missAndLoad also zeroes hitRun_, so the
      // branch for a new chunk need not.
      if (hit.kind == CacheHit::NONE && missAndLoad(chunk)) hit = lookup(chunk);
      if (hit.kind == CacheHit::NONE) {
        chunk.setNewType();
        // Zero means that no successor is expected. It cannot clash with a real prediction, which
        // is a hit's offset plus CHUNK_SIZE.
        nextOffset_ = 0;
        nextRec_ = 0;
        nextAddrID_ = 0;
        dupControl_.checkRollback(it);
        return;
      }
      chunk.setDupType(hit.address, hit.sampled);
      nextOffset_ = chunk.offset + CHUNK_SIZE;
      nextRec_ = hit.recordId;
      nextAddrID_ = hit.address.getAddrID();
      dupControl_.checkRollback(it);
      updateHitRun(hit.recordId);
      return;
    }
    case ChunkType::Zero:
      // A zero chunk becomes a duplicate only as the continuation of a run; otherwise it stays
      // Zero and no bucket is loaded for it.
      if (checkNextDup(it)) return;
      dupControl_.checkRollback(it);
      hitRun_ = 0;
      return;
    case ChunkType::Hole:
      dupControl_.checkRollback(it);
      hitRun_ = 0;
      return;
    default: TOLV_THROW(DedupException, "Invalid ChunkType[%u]", static_cast<unsigned>(chunk.type));
  }
}

bool DedupingModule::checkNextDup(Position it) {
  ChunkInfo& chunk = *it;
  if (nextOffset_ == 0 || nextOffset_ != chunk.offset) return false;
  // Compares with the record after the last hit, which spares the hash lookup. After a hit at
  // offset 8192 the chunk at 12288 is tried this way; on failure the state is left as it was and
  // classify does a full lookup.
  const CacheHit next = cache_.data().isNext(nextRec_, nextAddrID_, chunk.fingerprint.data());
  if (next.kind == CacheHit::NONE) return false;
  chunk.setDupType(next.address, next.sampled);
  nextOffset_ += CHUNK_SIZE;
  nextRec_ = next.recordId;
  dupControl_.continueDup(chunk);
  updateHitRun(nextRec_);
  return true;
}

bool DedupingModule::missAndLoad(const ChunkInfo& chunk) {
  std::list<CacheInfo> required;
  std::list<CacheInfo> optional;
  if (hitRun_ == HIT_RUN) {
    // The upper 16 bits of a record id select the cache slot, the lower 16 the position in its
    // table: 0x00031F00 is position 7936 of slot 3. With 8192 chunks in the bucket, the next one
    // is wanted if PREFETCH is at least 256.
    const CacheBucket& bucket = cache_.data().slot(static_cast<uint16_t>(lastHitRec_ >> 16));
    // A run of hits near the end of a bucket's table goes on in the next bucket.
    if (!bucket.empty() && (lastHitRec_ & 0xFFFF) + PREFETCH >= bucket.chunkNum) {
      if (const auto after = neighbourBucket(bucket.addrID, 1))
        optional.push_back({*after, true, CacheSource::LastHit});
    }
  }
  // Cleared whether or not a bucket was chosen, so a run of hits prompts this prefetch on its
  // first miss and not on those that follow.
  hitRun_ = 0;
  if (srcFile_ && chunk.offset >= srcFile_->nextOffset()) {
    // The reader is passed as a callable, so the previous version's record is opened only if the
    // cursor asks for it.
    const auto previous = srcFile_->getSrcAddrID(chunk.offset, [this]() -> CompositionRead& { return _getCompRead(); });
    if (previous) required.push_back({*previous, false, CacheSource::LastVersion});
  }
  if (required.empty() && optional.empty()) return false;
  return cache_.load(*state_.engine.poolControl, std::move(required), std::move(optional)).first > 0;
}

}  // namespace DedupEngine
