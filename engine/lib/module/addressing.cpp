/*
 * Gives the chunks of a stream their bucket addresses: a chunk that must be stored takes the next
 * slot of the open bucket, and its bytes move into a record of the emitted job. run() takes one
 * file job at a time, lets _addressChunk walk its chunks, emits the result and then casts the
 * popularity votes. New chunks that match entries of the open bucket are held, across jobs if need
 * be, until their run is long enough to stay duplicates or is rolled back and stored. flush()
 * settles what is still held, closes the bucket, writes the counters back to the stream state and
 * returns an AddressingTempFiles, which lists the file moves for that span.
 */
#include <tolvdedup-engine/module/addressing.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/bucket_index.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;

constexpr uint64_t kBucketFlagUnsupported = 0x02;

unsigned long asUL(uint64_t value) { return static_cast<unsigned long>(value); }

// Used to tell whether a run still repeats one content. Host byte order is enough, as the value is
// compared only with others made here.
uint64_t firstBytes(const ChunkInfo& chunk) {
  uint64_t value = 0;
  std::memcpy(&value, chunk.fingerprint.data(), sizeof value);
  return value;
}

SampleKey sampleKeyOf(const ChunkInfo& chunk) {
  SampleKey key{};
  std::copy_n(chunk.fingerprint.begin(), key.size(), key.begin());
  return key;
}

std::string streamText(const StreamState& state) { return "(id: " + std::to_string(state.streamId) + ")"; }

}  // namespace

// Remaps flag bits to mode bits: 1 stays 1, 32 becomes 16, 4 becomes 64, and 8 is set only when 4
// and 16 are both present. So 0x15 gives 1 + 64 + 8 = 73, while 0x10 alone gives 0.
uint32_t bucketModeFromFlags(uint64_t f) {
  return static_cast<uint32_t>((f & 1) | ((f >> 1) & 16) | ((f << 4) & 64) | ((f & 20) == 20 ? 8 : 0));
}

// The bucket range is half-open, so start == end means no bucket files, and metadata sets may
// still be present. Each std::move takes a different element of the tuple, so the repeated use of
// `touched` is sound.
AddressingTempFiles::AddressingTempFiles(uint8_t streamId, uint64_t startId, uint64_t endId,
                                         BucketMetaAppend::Touched&& touched)
    : ModuleTempFiles(streamId, ModuleType::Addressing),
      start(startId),
      end(endId),
      infoGroups(std::move(std::get<1>(touched))),
      changedSegments(std::move(std::get<2>(touched))),
      newSegments(std::move(std::get<3>(touched))) {
  if (end < start) TOLV_THROW(ex::InvalidArgument, "invalid start_id[%lu], end_id[%lu]", asUL(start), asUL(end));
}

bool AddressingTempFiles::empty() const {
  return start == end && infoGroups.empty() && changedSegments.empty() && newSegments.empty();
}

// Lists the moves from the write pool to the pool and drains this object while doing so: a range
// of 10 to 13 yields buckets 10, 11 and 12, then the metadata files. A second call finds nothing
// left and throws, so the caller must keep the returned list.
std::list<FileMoved> AddressingTempFiles::dumpMovedFiles(const Repository& repo, uint64_t) {
  if (empty()) TOLV_THROW(ex::DedupEngine::DedupException, "not modified addressing files");
  if (end < start) TOLV_THROW(ex::InvalidArgument, "invalid start_id[%lu], end_id[%lu]", asUL(start), asUL(end));
  const tolvkit::Path writePool = repo.getPoolWritePath();
  const tolvkit::Path pool = repo.getPoolPath();
  std::list<FileMoved> moves;
  auto add = [&](const tolvkit::Path& from, const tolvkit::Path& to, MoveFile::ACTION action) {
    moves.push_back({from.posix_str(), to.posix_str(), action, true});
  };
  for (uint64_t id = start; id < end; ++id) {
    add(getBucketFilePath(writePool, streamId, id), prepareBucketFilePath(pool, streamId, id), MoveFile::SAFE_RENAME);
  }
  start = end;
  for (const GroupID& group : infoGroups) {
    add(getBucketInfoPath(writePool, group), prepareBucketInfoPath(pool, group), MoveFile::SAFE_RENAME);
  }
  // A changed sub-file replaces the one the repository holds.
  for (const GroupSegID& segment : changedSegments) {
    add(getFingerPrintPath(writePool, segment), prepareFingerPrintPath(pool, segment), MoveFile::FORCE_RENAME);
  }
  for (const GroupSegID& segment : newSegments) {
    add(getFingerPrintPath(writePool, segment), prepareFingerPrintPath(pool, segment), MoveFile::SAFE_RENAME);
  }
  infoGroups.clear();
  changedSegments.clear();
  newSegments.clear();
  return moves;
}

// Folds an older span into this newer one. The older range must end exactly where this one starts,
// for example 10 to 13 with 13 to 15 gives 10 to 15; a gap or overlap throws before anything is
// changed. The range of `other` is left as it was, but its metadata entries are spliced out.
void AddressingTempFiles::merge(const std::unique_ptr<ModuleTempFiles>& other) {
  auto* older = dynamic_cast<AddressingTempFiles*>(other.get());
  if (older == nullptr) TOLV_THROW(ex::InvalidArgument, "failed to merge bucket temp files");
  if (empty()) TOLV_THROW(ex::InvalidArgument, "new temp files should not be empty");
  TOLV_LOG_DEBUG("[%u] Merge addressing temp files. old_start[%lu], new_Start[%lu], old_end[%lu], new_end[%lu]",
                 unsigned{streamId}, asUL(older->start), asUL(start), asUL(older->end), asUL(end));
  if (older->end != start) {
    TOLV_THROW(ex::InvalidArgument, "bad bucket id: new start[%lu], last end[%lu]", asUL(start), asUL(older->end));
  }
  start = older->start;
  infoGroups.merge(older->infoGroups);
  changedSegments.merge(older->changedSegments);
  newSegments.merge(older->newSegments);
}

// The sample counter and the next bucket ID resume from the stream state, where flush() stores
// them, so numbering carries on from one module to the next on the same stream.
AddressingModule::AddressingModule(StreamState& state)
    : StateModule(ModuleType::Addressing, state),
      sampleCounter_(state.newChunkCount),
      sampleRate_(state.engine.sampleIndex->getSampleRate()),
      nextBucketId_(state.availBukID),
      metaAppend_(state.streamId, {}),
      bucketMode_(bucketModeFromFlags(state.engine.bucketFlags)) {
  if (state.engine.bucketFlags & kBucketFlagUnsupported) TOLV_THROW(ex::DedupEngine::DedupException, "Not supported");
  TOLV_LOG_DEBUG("stream info [%s]", streamText(state).c_str());
}

AddressingModule::~AddressingModule() = default;

uint32_t AddressingModule::currentSampleRate() const { return state_.engine.sampleIndex->getSampleRate(); }

uint64_t AddressingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  // An overlapping call fails at once instead of waiting, because held chunks, the run and the
  // open bucket depend on jobs arriving one after another. flush() takes the same lock.
  std::unique_lock<std::mutex> lock(runLock_, std::try_to_lock);
  if (!lock.owns_lock()) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: invalid workflow");
  auto* fileJob = dynamic_cast<FileJob*>(job.get());
  if (fileJob == nullptr) TOLV_THROW(ex::InvalidArgument, "wrong input job type");
  return _run(*fileJob, emit);
}

uint64_t AddressingModule::_run(FileJob& job, const EmitFn& emit) {
  if (job.file != currentFile_) {
    // Held chunks belong to the previous file, and its last job should have settled them; mixing
    // them into the new file's job would attach them to the wrong file.
    if (!held_.empty()) TOLV_THROW(ex::DedupEngine::DedupException, "Reset file without flush buffered chunks");
    currentFile_ = job.file;
  }
  std::unique_ptr<AddressedJob> out = std::make_unique<AddressedJob>(job.file, job.eofSize, jobCounter_++);
  Votes votes;
  uint64_t visited = 0;
  if (job.jobType == JobType::JobData) {
    auto [done, count] = _addressChunk(job.exportChunk(), job.isEOF(), *out, votes);
    out->addSegment(std::move(done));
    visited = count;
  } else {
    // A job without chunks still ends a pending run. Passing final = true stores the held chunks,
    // and their segment goes out ahead of this job's own, which keeps file order.
    auto [done, count] = _addressChunk({}, true, *out, votes);
    out->addSegment(std::move(done));
    out->addSegment(job.jobType, job.runOffset, job.chunkNum * CHUNK_SIZE);
    visited = count;
  }
  // Counts visited chunks, duplicates included, and is added after the walk, so writeNew compares
  // against earlier jobs only. It must come before the flush below, which sets the count back to
  // zero.
  chunksSinceOpen_ += visited;
  // A bucket never holds chunks of two files written in one pass.
  if (job.isEOF()) _flushIndex();
  std::unique_ptr<Job> emitted = std::move(out);
  emit(emitted, -1);
  _addPopular(votes);
  return visited;
}

// Number of chunks at the tail of held_ whose fate is open. It drops to 0 once the run reaches its
// threshold: a repeat run of 255 has 255 pending, one of 256 has none.
uint32_t AddressingModule::pendingCount() const {
  if (!run_.active) return 0;
  const uint16_t threshold = run_.repeat ? REPEAT_THRESHOLD : RUN_THRESHOLD;
  if (run_.length >= threshold) return 0;
  return run_.repeat ? run_.length % REPEAT_THRESHOLD : run_.length;
}

std::pair<std::list<ChunkInfo>, uint64_t> AddressingModule::_addressChunk(std::list<ChunkInfo>&& chunks, bool final,
                                                                          AddressedJob& job, Votes& votes) {
  const uint32_t pending = pendingCount();
  if (pending > 0 && pending != held_.size()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Buffer size not match[%zu][%u]", held_.size(), pending);
  }
  // The held chunks are the pending run, visited before; visiting starts at the first new one.
  const bool noneNew = chunks.empty();
  // Splicing keeps list iterators valid, so this one still marks the first new chunk inside held_.
  // With no new chunks it would be the end of the other list, hence the separate case below.
  const auto firstNew = chunks.begin();
  held_.splice(held_.end(), chunks);
  const auto visit = noneNew ? held_.end() : firstNew;
  uint64_t visited = 0;
  for (auto it = visit; it != held_.end(); ++it) {
    ChunkInfo& chunk = *it;
    ++visited;
    switch (chunk.type) {
      case ChunkType::Raw: TOLV_THROW(ex::DedupEngine::DedupException, "invalid chunk type Raw");
      case ChunkType::New: {
        _initIndex();
        if (checkNextIntraDup(chunk)) break;
        tryRollback(it, job);
        // The lookup has to follow the rollback, which may add entries to the open bucket or
        // replace index_ with the next bucket.
        const auto [found, address] = index_->isDup(chunk.fingerprint.data());
        if (found) {
          chunk.setDupType(address, false);
          // The first match starts a run of length 1. It counts as a repeat until a chunk with
          // other leading bytes follows, and so begins under the higher threshold.
          run_ = {chunk.offset + CHUNK_SIZE, address.getChunkIdx(), true, 1, true, firstBytes(chunk)};
        } else {
          writeNew(chunk, false, job);
        }
        break;
      }
      case ChunkType::Dup:
        tryRollback(it, job);
        if (chunk.sampled) votes.emplace_back(sampleKeyOf(chunk), chunk.address.getAddrID());
        chunk.data.reset();
        chunk.length = 0;
        break;
      case ChunkType::ShortDup:
      case ChunkType::ShortZero:
        tryRollback(it, job);
        writeNew(chunk, true, job);
        break;
      case ChunkType::Zero:
      case ChunkType::Hole: tryRollback(it, job); break;
    }
  }
  if (final) tryRollback(held_.end(), job);
  // Only the pending tail stays behind. If a job brings 10 chunks that all belong to an
  // unconfirmed run, nothing is handed out yet.
  const size_t keep = pendingCount();
  std::list<ChunkInfo> done;
  done.splice(done.end(), held_, held_.begin(), std::prev(held_.end(), static_cast<std::ptrdiff_t>(keep)));
  return {std::move(done), visited};
}

// Extends the run if the chunk is next in the file and also matches the bucket entry after the
// last one. An expected offset of 0 means no run, since a started run expects at least CHUNK_SIZE.
// Returning early keeps the chunk's data, because a rollback would have to store it.
bool AddressingModule::checkNextIntraDup(ChunkInfo& chunk) {
  if (run_.expectedOffset == 0 || run_.expectedOffset != chunk.offset) return false;
  const auto [same, address] = index_->isNext(run_.lastIndex, chunk.fingerprint.data());
  if (!same) return false;
  chunk.setDupType(address, false);
  run_.expectedOffset += CHUNK_SIZE;
  ++run_.lastIndex;
  if (run_.repeat && firstBytes(chunk) == run_.firstBytes) {
    if (run_.length <= REPEAT_THRESHOLD - 1) {
      ++run_.length;
      if (run_.length < REPEAT_THRESHOLD) return true;
    }
  } else {
    run_.repeat = false;
    // Leaving repeat mode switches to the lower threshold. After 100 equal chunks a different one
    // caps the length at 32, which confirms all 101 at once; after 20 the length becomes 21 and
    // the run stays pending.
    run_.length = std::min<uint16_t>(run_.length, RUN_THRESHOLD);
    if (run_.length < RUN_THRESHOLD) {
      ++run_.length;
      if (run_.length < RUN_THRESHOLD) return true;
    }
  }
  // Confirmed: the chunk stays a duplicate in the open bucket and needs no data.
  chunk.data.reset();
  chunk.length = 0;
  return true;
}

uint32_t AddressingModule::tryRollback(std::list<ChunkInfo>::iterator position, AddressedJob& job) {
  // The count must be read before the run is made inactive, as it is 0 afterwards. The local copy
  // also survives a bucket change inside writeNew, which resets run_.
  const uint32_t pending = pendingCount();
  run_.active = false;
  if (pending == 0) return 0;
  auto it = std::prev(position, static_cast<std::ptrdiff_t>(pending));
  for (; it != position; ++it) {
    it->setShortType();
    writeNew(*it, true, job);
  }
  return pending;
}

void AddressingModule::writeNew(ChunkInfo& chunk, bool noSample, AddressedJob& job) {
  // A full bucket is closed by the next chunk that needs a slot, not by the one that filled it.
  if (index_ && (index_->isFull() || chunksSinceOpen_ >= MAX_CHUNKS_PER_OPEN)) _flushIndex();
  _initIndex();
  bool sample = false;
  if (!noSample) {
    // The mask works as a modulo only for a power of two: at rate 16 the counts 0, 16 and 32 are
    // samples. Chunks with noSample set do not advance the counter.
    sample = (static_cast<uint32_t>(sampleCounter_) & (sampleRate_ - 1)) == 0;
    ++sampleCounter_;
  }
  const ChunkAddress address = index_->write(chunk.fingerprint.data(), sample);
  chunk.setNewChunkAddress(address, sample);
  if (!job.bucketingJob) job.bucketingJob = std::make_unique<BucketingJob>();
  job.bucketingJob->records.push_back({address, std::move(chunk.data), chunk.length, chunk.encoding});
  chunk.length = 0;
  if (sample) candidates_.emplace_back(sampleKeyOf(chunk), address, currentFile_ ? currentFile_->hotId : uint16_t{0});
}

void AddressingModule::_initIndex() {
  if (index_) return;
  index_ = std::make_unique<BucketIndexWrite>(*state_.engine.poolControl, state_.streamId, nextBucketId_,
                                              state_.sequenceId, bucketMode_, true);
  indexBucketId_ = nextBucketId_++;
}

void AddressingModule::_flushIndex() {
  if (!index_) return;
  index_->flush(*state_.engine.poolControl, metaAppend_);
  // A run refers to slots of the bucket being closed, so it cannot continue in the next one.
  run_ = RunState{};
  index_.reset();
  chunksSinceOpen_ = 0;
  _flushSampled(indexBucketId_);
}

// Candidates are handed over with the rate they were picked at, and only then is the current rate
// read, so the rate never changes within a bucket.
void AddressingModule::_flushSampled(uint64_t bucketId) {
  if (!candidates_.empty()) state_.addSampleCandidate(bucketId, sampleRate_, candidates_);
  sampleRate_ = currentSampleRate();
  candidates_.clear();
}

void AddressingModule::_addPopular(const Votes& votes) {
  SampleIndex& samples = *state_.engine.sampleIndex;
  std::shared_ptr<HotIndex> hot;
  for (const auto& [key, addrId] : votes) {
    if (samples.addPopular(key.data(), addrId)) continue;
    // A sampled record of another bucket gets no vote, and the hot index is not asked.
    if (samples.getSampleIndexRead().find(key.data()).first) continue;
    // Fetched at the first vote that needs it and reused for the rest of the job.
    if (!hot) hot = state_.engine.hotManager->getHotIndex(currentFile_->hotId);
    hot->addPopular(key.data(), addrId);
  }
}

std::unique_ptr<ModuleTempFiles> AddressingModule::flush(const EmitFn& emit) {
  std::unique_lock<std::mutex> lock(runLock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "flush() can not run with run() concurrently.");
  }
  if (!held_.empty()) {
    // The stream ended inside a pending run: its chunks are stored as data after all.
    auto out = std::make_unique<AddressedJob>(currentFile_, -1, jobCounter_++);
    const size_t heldCount = held_.size();
    const uint32_t rolled = tryRollback(held_.end(), *out);
    if (rolled != heldCount) {
      TOLV_THROW(ex::DedupEngine::DedupException, "incomplete rollback[%zu][%u]", heldCount, rolled);
    }
    out->addSegment(std::move(held_));
    held_.clear();
    std::unique_ptr<Job> emitted = std::move(out);
    emit(emitted, -1);
  }
  _flushIndex();
  TOLV_LOG_DEBUG("[%s] Bucket flush : Avail ID[%lu], bucket id[%d]", streamText(state_).c_str(), asUL(nextBucketId_),
                 static_cast<int>(state_.availBukID));
  const bool uploads = (state_.auth.flags & tolvkit::AuthInfo::FLAG_UPLOAD) != 0;
  // Uses the old availBukID, so it must run before the state is advanced below. With uploads the
  // range is empty and only metadata files are left to move.
  const uint64_t start = uploads ? 0 : state_.availBukID;
  const uint64_t end = uploads ? 0 : nextBucketId_;
  auto files = std::make_unique<AddressingTempFiles>(state_.streamId, start, end, metaAppend_.flush());
  state_.newChunkCount = sampleCounter_;
  state_.availBukID = nextBucketId_;
  return files;
}

}  // namespace DedupEngine
