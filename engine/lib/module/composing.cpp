#include <tolvdedup-engine/module/composing.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/module/comp_map_writer.h>
#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>

#include "module/format_ull.h"

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;

std::optional<CompAddress> referenceOf(const OpenedFile& file) {
  const FileInfo* source = file.getSourceFileInfo(SourceReferenceType::Source);
  if (source == nullptr) return std::nullopt;
  return CompAddress{source->streamId, static_cast<uint64_t>(source->sessionId), static_cast<uint64_t>(source->offset)};
}

}  // namespace

ComposingTempFiles::ComposingTempFiles(uint8_t streamId, std::set<uint64_t> numbers)
    : ModuleTempFiles(streamId, ModuleType::Composing), files(std::move(numbers)) {}

std::list<FileMoved> ComposingTempFiles::dumpMovedFiles(const Repository& repo, uint64_t sessionId) {
  TOLV_LOG_DEBUG("[%u] Dump composition temp files.", unsigned{streamId});
  const tolvkit::Path writeDir = repo.getCompWritePath();
  const tolvkit::Path dir = repo.getCompPath();
  std::list<FileMoved> moves;
  for (uint64_t n : files) {
    moves.push_back({getCompositionPath(writeDir, streamId, sessionId, n).posix_str(),
                     prepareCompositionPath(dir, streamId, sessionId, n).posix_str(), MoveFile::FORCE_RENAME, true});
  }
  files.clear();
  return moves;
}

void ComposingTempFiles::merge(const std::unique_ptr<ModuleTempFiles>& other) {
  auto* older = dynamic_cast<ComposingTempFiles*>(other.get());
  if (older == nullptr) TOLV_THROW(ex::InvalidArgument, "wrong type");
  TOLV_LOG_DEBUG("[%u] Move composition temp files.", unsigned{streamId});
  files.merge(older->files);
}

ComposingModule::ComposingModule(StreamState& state)
    : StateModule(ModuleType::Composing, state), composingOffset_(state.composingOffset) {}

ComposingModule::~ComposingModule() = default;

uint64_t ComposingModule::run(std::unique_ptr<Job> job, const EmitFn&, Report&) {
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: invalid workflow");
  const auto* composing = dynamic_cast<const ComposingJob*>(job.get());
  if (composing == nullptr) TOLV_THROW(ex::InvalidArgument, "wrong input job type");
  return _run(*composing);
}

void ComposingModule::initWrite() {
  if (writer_) return;
  const EngineState& engine = state_.engine;
  const tolvkit::Path writeDir = engine.repository.getCompWritePath();
  const tolvkit::Path dir = engine.repository.getCompPath();
  if (current_) {
    // The file went through a checkpoint: its suspended record continues.
    const uint64_t head = current_->recordHead();
    if (head == 0) TOLV_THROW(ex::DedupEngine::DedupException, "Error: invalid record head[%llu]", asULL(head));
    writer_ = std::make_unique<CompositionWrite>(writeDir, state_.streamId, engine.sessionId, head, dir);
    writer_->resume(head);
  } else if (composingOffset_ != 0) {
    writer_ = std::make_unique<CompositionWrite>(writeDir, state_.streamId, engine.sessionId, composingOffset_, dir);
  } else {
    writer_ = std::make_unique<CompositionWrite>(writeDir, state_.streamId, engine.sessionId);
  }
}

uint64_t ComposingModule::_run(const ComposingJob& job) {
  initWrite();
  ExtentRefWrite& refs = *state_.engine.extentRefWrite;
  const tolvkit::Path dir = state_.engine.repository.getCompPath();
  if (current_) {
    if (current_->path().posix_str() != job.file->path.posix_str()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow[%s][%s]", current_->path().posix_str().c_str(),
                 job.file->path.posix_str().c_str());
    }
  } else if (job.file->resumeInfo) {
    const FileInfo& resume = *job.file->resumeInfo;
    current_ = std::make_unique<CompCWFile>(
        dir, job.file->path, job.file->hotId,
        CompAddress{resume.streamId, static_cast<uint64_t>(resume.sessionId), static_cast<uint64_t>(resume.offset)},
        resume.size, resume.statistics, resume.block, referenceOf(*job.file), *writer_, refs);
  } else {
    current_ =
        std::make_unique<CompCWFile>(dir, job.file->path, job.file->hotId, referenceOf(*job.file), *writer_, refs);
  }
  for (const SegmentInfo& segment : job.segments) {
    current_->patch(segment.getOffset(), *writer_, refs);
    current_->advance(segment, *writer_, refs);
  }
  current_->addStatistics(job.getTransferInfo());
  // The worker gives every stream a reader; a stream without one has no local data to drop.
  if (state_.fileReader) {
    state_.fileReader->cleanDataBuffer(job.file->path, current_->writtenOffset(), job.segments.begin(),
                                       job.segments.end());
  }
  if (job.isEOF()) handleFinish(*job.file, job.eofSize);
  return job.segments.size();
}

void ComposingModule::checkOpen() const {
  if (!writer_) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: no opened composition file for write");
  if (!current_) TOLV_THROW(ex::DedupEngine::DedupException, "Bug: no current working file");
}

void ComposingModule::handleFinish(const OpenedFile& file, int64_t eofSize) {
  checkOpen();
  ExtentRefWrite& refs = *state_.engine.extentRefWrite;
  const uint64_t size = static_cast<uint64_t>(eofSize);
  // A tail no job sent comes from the previous version.
  current_->patch((size + CHUNK_SIZE - 1) / CHUNK_SIZE * CHUNK_SIZE, *writer_, refs);
  if (current_->writtenOffset() >= size + CHUNK_SIZE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "written chunk offset[%llu] is more than file size, [%s][%llu]",
               asULL(current_->writtenOffset()), file.path.posix_str().c_str(), asULL(size));
  }
  current_->finish(*writer_, refs);
  TOLV_LOG_DEBUG("[Composition Index] End of file[%s], EOFSize [%llu]", file.path.posix_str().c_str(), asULL(size));
  const timespec now = tolvkit::getSystemTimestamp();
  const FileInfo* source = file.getSourceFileInfo(SourceReferenceType::Source);
  state_.engine.fileMapWrite->insert(file.path, now.tv_sec, now, size, state_.streamId, state_.engine.sessionId,
                                     current_->recordHead(), current_->statistics(),
                                     source ? source->path : tolvkit::Path(), current_->blockCount());
  for (const FileInfo* old : {file.resumeInfo.get(), file.replacedInfo.get()}) {
    if (old == nullptr) continue;
    state_.engine.fileMapWrite->markDeleted(old->path, old->streamId, static_cast<uint64_t>(old->sessionId),
                                            static_cast<uint64_t>(old->offset));
  }
  current_.reset();
}

std::set<uint64_t> ComposingModule::handleSuspend() {
  checkOpen();
  std::set<uint64_t> files = current_->suspend(*writer_, *state_.engine.extentRefWrite);
  const timespec now = tolvkit::getSystemTimestamp();
  state_.engine.fileMapWrite->insert(current_->path(), now.tv_sec, now, 0, state_.streamId, state_.engine.sessionId,
                                     current_->recordHead(), current_->statistics(), tolvkit::Path(),
                                     current_->blockCount());
  return files;
}

std::unique_ptr<ModuleTempFiles> ComposingModule::flush(const EmitFn&) {
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) TOLV_THROW(ex::DedupEngine::DedupException, "workflow error");
  if (current_ && writer_) handleSuspend();
  std::set<uint64_t> files;
  if (writer_) {
    composingOffset_ = writer_->getCurOffset();
    files = writer_->getWrittenFiles();
    writer_.reset();
  }
  state_.composingOffset = composingOffset_;
  return std::make_unique<ComposingTempFiles>(state_.streamId, std::move(files));
}

}  // namespace DedupEngine
