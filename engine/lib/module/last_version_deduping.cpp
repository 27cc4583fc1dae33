/*
 * Drops the chunks of a file that equal the chunk at the same offset in its previous version, and
 * passes on the rest. Jobs of one file arrive in turn: the first sets file_ and, if there is a
 * previous version, the cursor srcFile_; the job with the end of file clears both. Each job also
 * tells the stream's BackupFileReader what changed and how far the file is readable, then adds to
 * the stream's progress. The composition reader is opened on demand and may be dropped between
 * jobs.
 */
#include <tolvdedup-engine/module/last_version_deduping.h>

#include <cstring>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>

#include "module/dedup_stage_common.h"

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

const FileInfo* previousVersion(const OpenedFile& file) { return file.getSourceFileInfo(SourceReferenceType::Source); }

// The readable end a job brings the file to; a last job without records ends at the file size.
uint64_t jobEndOffset(const FileJob& job) {
  // A zero or hole job is one run without chunk records: chunkNum 4 from runOffset 0 ends at 4 *
  // CHUNK_SIZE.
  if (job.jobType != JobType::JobData) return job.runOffset + job.chunkNum * CHUNK_SIZE;
  return job.getEndOffset();
}

}  // namespace

LastVersionDedupingModule::LastVersionDedupingModule(StreamState& state)
    : StateModule(ModuleType::LastVersionDeduping, state) {}

LastVersionDedupingModule::~LastVersionDedupingModule() = default;

uint64_t LastVersionDedupingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  return detail::runFileJob(runLock_, std::move(job),
                            [&](std::unique_ptr<FileJob> fileJob) { _run(std::move(fileJob), emit); });
}

// Gives up only the composition reader. The file and its cursor stay, so the next job carries on
// where this one stopped and _getCompRead opens the reader again.
std::unique_ptr<ModuleTempFiles> LastVersionDedupingModule::flush(const EmitFn&) {
  compRead_.reset();
  return nullptr;
}

void LastVersionDedupingModule::initFile(std::shared_ptr<const OpenedFile> file) {
  file_ = std::move(file);
  // A null srcFile_ from here on means that there is nothing to compare with, and _run then passes
  // data jobs on whole.
  if (previousVersion(*file_) != nullptr) srcFile_ = std::make_unique<PreviousChunkCursor>();
}

void LastVersionDedupingModule::resetFile() {
  srcFile_.reset();
  file_.reset();
  compRead_.reset();
}

// Needs file_ to be set. The reference holds until flush or resetFile drops the reader, so callers
// fetch it anew instead of keeping it.
CompositionRead& LastVersionDedupingModule::_getCompRead() {
  if (!compRead_) compRead_ = detail::openPreviousVersion(state_.engine.repository.getCompPath(), file_.get());
  return *compRead_;
}

PreviousChunkCursor::Answer LastVersionDedupingModule::getSrcAddress(const ChunkInfo& chunk) {
  if (!srcFile_) return {};
  // The reader is handed over as a callback, so the composition is opened only when the cursor
  // asks for it.
  return srcFile_->getSrcAddress(chunk.offset, [this]() -> CompositionRead& { return _getCompRead(); });
}

void LastVersionDedupingModule::_run(std::unique_ptr<FileJob> job, const EmitFn& emit) {
  if (!file_) {
    initFile(job->file);
  } else if (file_ != job->file) {
    TOLV_THROW(DedupException, "Invalid workflow[%s][%s]", file_->path.posix_str().c_str(),
               job->file ? job->file->path.posix_str().c_str() : "");
  }
  const tolvkit::Path path = file_->path;
  // The end offset, end flag and size are read here because the switch below gives the job away.
  const bool eof = job->isEOF();
  const uint64_t endOffset = jobEndOffset(*job);
  // Until the last job the true size is not known, so progress reports the end reached so far.
  const uint64_t fileSize = eof ? static_cast<uint64_t>(job->eofSize) : endOffset;
  TOLV_LOG_DEBUG("LastVersionDedupingModule: job offset[%llu], job end offset[%llu]",
                 static_cast<unsigned long long>(endOffset - job->chunkNum * CHUNK_SIZE),
                 static_cast<unsigned long long>(endOffset));

  uint64_t transfer = 0;
  uint64_t delta = 0;
  // Transfer is what was read and delta is what changed. A zero run counts fully as both without
  // being compared, a hole run as neither. For a data job with one hole, 61 unchanged and two
  // changed chunks, transfer is 63 chunks and delta 2.
  switch (job->jobType) {
    case JobType::JobZero:
      transfer = delta = job->calculateRealSize();
      handOn(std::move(job), endOffset, emit);
      break;
    case JobType::JobHole: handOn(std::move(job), endOffset, emit); break;
    case JobType::JobData:
      transfer = job->calculateRealSize();
      if (!srcFile_) {
        delta = transfer;
        handOn(std::move(job), endOffset, emit);
      } else {
        std::list<ChunkInfo> chunks = job->exportChunk();
        delta = dedupLastVersion(*job, chunks, endOffset, emit) * CHUNK_SIZE;
      }
      break;
  }
  TOLV_LOG_DEBUG("Job Stream [%s] add transfer[%lld], totalSize[%llu], add delta [%lld]", path.posix_str().c_str(),
                 static_cast<long long>(transfer), static_cast<unsigned long long>(fileSize),
                 static_cast<long long>(delta));
  state_.keepAliveUpdate(path, transfer, fileSize, delta);
  if (eof) resetFile();
}

// Returns the number of changed chunks, not of kept ones: a hole that is kept does not count. A
// chunk with no counterpart in the previous version stays and counts as changed.
uint64_t LastVersionDedupingModule::dedupLastVersion(FileJob& job, std::list<ChunkInfo>& chunks, uint64_t endOffset,
                                                     const EmitFn& emit) {
  uint64_t changed = 0;
  for (auto it = chunks.begin(); it != chunks.end();) {
    bool keep = true;
    switch (it->type) {
      case ChunkType::Raw:
      case ChunkType::Zero: {
        const PreviousChunkCursor::Answer previous = getSrcAddress(*it);
        // Old zeros have no stored fingerprint to look up, so the type alone decides: zero over
        // zero is dropped, raw data over zero is kept.
        if (previous.found && previous.zero) {
          keep = it->type != ChunkType::Zero;
        } else if (previous.found) {
          const uint8_t* stored = fingerprints_.getFingerPrintChunkHash(*state_.engine.poolControl, previous.address);
          keep = std::memcmp(stored, it->fingerprint.data(), it->fingerprint.size()) != 0;
        }
        if (keep) ++changed;
        break;
      }
      case ChunkType::Hole:
        // A hole over old data must overwrite it; a hole over nothing is nothing.
        keep = getSrcAddress(*it).found;
        break;
      default: TOLV_THROW(DedupException, "Invalid ChunkType[%u]", static_cast<unsigned>(it->type));
    }
    // erase returns the following element, which keeps the walk valid when a chunk is dropped.
    it = keep ? std::next(it) : chunks.erase(it);
  }
  std::unique_ptr<FileJob> out;
  // The last job goes on even when all its chunks were dropped, since it carries eofSize. Any
  // other emptied job becomes null, and handOn then only moves the readable end.
  if (!chunks.empty() || job.isEOF()) out = std::make_unique<FileJob>(job.file, job.eofSize, std::move(chunks));
  handOn(std::move(out), endOffset, emit);
  return changed;
}

// Changes are entered in the reader before the readable end moves over them. Unchanged chunks are
// never entered; only the end passes them. A null job therefore still advances the end but emits
// nothing.
void LastVersionDedupingModule::handOn(std::unique_ptr<FileJob> job, uint64_t endOffset, const EmitFn& emit) {
  const tolvkit::Path& path = file_->path;
  const std::shared_ptr<reader::BackupFileReader> fileReader = state_.getBkpFileReader();
  if (job && job->jobType != JobType::JobData) {
    // Zero and hole runs both go in as a single range of zeros.
    const CBT range(job->runOffset, endOffset - job->runOffset, true, CBT::Source::None);
    range.validate();
    fileReader->appendZero(path, range);
  } else if (job) {
    for (const ChunkInfo& chunk : job->chunks) {
      if (chunk.type == ChunkType::Zero || chunk.type == ChunkType::Hole) {
        fileReader->appendZero(path, CBT(chunk.offset, CHUNK_SIZE, true, CBT::Source::None));
      } else {
        fileReader->appendData(path, chunk);
      }
    }
  }
  fileReader->setReadableOff(path, endOffset);
  if (job) {
    // EmitFn takes a reference to a Job pointer, so the FileJob pointer has to be converted into a
    // variable first.
    std::unique_ptr<Job> out = std::move(job);
    emit(out, -1);
  }
}

}  // namespace DedupEngine
