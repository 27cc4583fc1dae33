#include <tolvdedup-engine/module/comp_map_writer.h>

#include <json/value.h>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/util/segment_info.h>
#include "module/format_ull.h"

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;

constexpr uint16_t kEndedRecord = 0;
constexpr uint16_t kSuspendedRecord = 1;

bool isEmptyMap(const ChunkMap& map) { return map.getLength() == 0; }

// The map as a write map carrying the inherit flag: it came from the previous version.
ChunkMapWrite inherited(const ChunkMapRead& map) {
  if (map.isZeroMap()) return ChunkMapWrite(map.getOffset(), map.getLength(), true);
  return ChunkMapWrite(map.getOffset(), map.getAddress(), map.getMapNum(), map.getRepeat(), true);
}

}  // namespace

uint64_t CompMapWriter::add(const SegmentInfo& segment, CompositionWrite& writer, ExtentRefWrite& refs) {
  const uint64_t offset = segment.getOffset();
  const uint64_t count = segment.getCount();
  switch (segment.getType()) {
    case ChunkType::New:
    case ChunkType::Dup:
    case ChunkType::ShortDup:
    case ChunkType::ShortZero:
      if (!cur_.tryExpandMap(offset, segment.getAddress(), static_cast<uint32_t>(count))) {
        _flushBuf(writer, refs);
        cur_ = ChunkMapWrite(offset, segment.getAddress(), static_cast<uint16_t>(count), 0, false);
      }
      break;
    case ChunkType::Zero: {
      auto rest = cur_.tryExpandZero(offset, count);
      while (rest.second != 0) {
        _flushBuf(writer, refs);
        rest = cur_.tryExpandZero(rest.first, rest.second);
      }
      break;
    }
    case ChunkType::Hole: break;
    default: TOLV_THROW(ex::DedupEngine::DedupException, "Invalid segment type Raw");
  }
  return offset + count * CHUNK_SIZE;
}

void CompMapWriter::add(const ChunkMapWrite& map, CompositionWrite& writer, ExtentRefWrite& refs) {
  if (isEmptyMap(map)) return;
  _flushBuf(writer, refs);
  cur_ = map;
}

uint64_t CompMapWriter::flush(CompositionWrite& writer, ExtentRefWrite& refs) {
  _flushBuf(writer, refs);
  if (!isEmptyMap(prev_)) {
    _writeW(prev_, writer, refs);
    prev_ = ChunkMapWrite();
  }
  const uint64_t written = written_;
  written_ = 0;
  return written;
}

void CompMapWriter::_flushBuf(CompositionWrite& writer, ExtentRefWrite& refs) {
  if (isEmptyMap(cur_)) return;
  if (isEmptyMap(prev_) || !prev_.tryRepeat(cur_)) {
    if (!isEmptyMap(prev_)) _writeW(prev_, writer, refs);
    prev_ = cur_;
  }
  cur_ = ChunkMapWrite();
}

void CompMapWriter::_writeW(const ChunkMapWrite& map, CompositionWrite& writer, ExtentRefWrite& refs) {
  if (map.isIntact()) {
    _writeR(map.convert(), writer, refs);
    return;
  }
  for (const ChunkMapRead& piece : map.split()) _writeR(piece, writer, refs);
}

void CompMapWriter::_writeR(const ChunkMapRead& map, CompositionWrite& writer, ExtentRefWrite& refs) {
  if (isEmptyMap(map)) TOLV_THROW(ex::DedupEngine::DedupException, "try to write empty chunk map");
  writer.step(map);
  written_ += map.getLength();
  if (!map.isZeroMap()) refs.setChunkMap(writer.getStreamId(), map);
}

CompCWFile::CompCWFile(const tolvkit::Path& compositionDir, const tolvkit::Path& filePath, uint16_t hotId,
                       std::optional<CompAddress> reference, CompositionWrite& writer, ExtentRefWrite& refs)
    : compositionDir_(compositionDir), path_(filePath), hotId_(hotId), reference_(reference) {
  recordHead_ = writer.start(hotId);
  refs.begin(writer.getStreamId());
}

CompCWFile::CompCWFile(const tolvkit::Path& compositionDir, const tolvkit::Path& filePath, uint16_t hotId,
                       const CompAddress& resumeAddress, uint64_t resumeOffset,
                       const tolvkit::TransferInfo& resumeStatistics, uint64_t resumeBlocks,
                       std::optional<CompAddress> reference, CompositionWrite& writer, ExtentRefWrite& refs)
    : CompCWFile(compositionDir, filePath, hotId, reference, writer, refs) {
  statistics_ = resumeStatistics;
  writtenOffset_ = resumeOffset;
  _initResumeCopy(resumeAddress, resumeBlocks, writer, refs);
}

CompCWFile::CompCWFile(const tolvkit::Path& compositionDir, const tolvkit::Path& filePath, uint8_t streamId,
                       uint16_t hotId, const CompAddress& continueAddress, std::optional<CompAddress> reference,
                       ExtentRefWrite& refs)
    : compositionDir_(compositionDir),
      path_(filePath),
      hotId_(hotId),
      recordHead_(continueAddress.offset),
      reference_(reference) {
  refs.begin(streamId);
  _initResumeContinue(continueAddress, streamId, refs);
}

CompCWFile::~CompCWFile() = default;

void CompCWFile::addStatistics(const tolvkit::TransferInfo& more) { statistics_ += more; }

uint64_t CompCWFile::advance(const SegmentInfo& segment, CompositionWrite& writer, ExtentRefWrite& refs) {
  if (segment.getOffset() < writtenOffset_) {
    TOLV_THROW(ex::InvalidRequest, "chunks in job are out of order[%llu][%llu]", asULL(writtenOffset_),
               asULL(segment.getOffset()));
  }
  writtenOffset_ = maps_.add(segment, writer, refs);
  return writtenOffset_;
}

void CompCWFile::_prepareRefComp() {
  if (!reference_) TOLV_THROW(ex::DedupEngine::DedupException, "no ref composition address");
  referenceReader_ = std::make_unique<CompositionRead>(compositionDir_, reference_->streamId, reference_->sessionId,
                                                       false, true, false);
  const uint16_t status = std::get<0>(referenceReader_->prepare(reference_->offset));
  if (status == kSuspendedRecord) {
    referenceReader_.reset();
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid status[%u] for reference", unsigned{status});
  }
}

void CompCWFile::patch(uint64_t target, CompositionWrite& writer, ExtentRefWrite& refs) {
  if (!reference_) return;
  if (!referenceReader_) _prepareRefComp();
  if (referenceExhausted_) return;
  bool firstPass = true;
  while (writtenOffset_ < target) {
    const ChunkMapRead map = firstPass ? referenceReader_->seekMap(writtenOffset_) : referenceReader_->readMap();
    const bool wasFirst = firstPass;
    firstPass = false;
    if (isEmptyMap(map)) {
      if (wasFirst) continue;
      referenceExhausted_ = true;
      return;
    }
    if (map.getOffset() >= target) return;
    if (map.getEnd() <= writtenOffset_) continue;
    ChunkMapWrite piece = inherited(map);
    writtenOffset_ = piece.trim(writtenOffset_, target);
    maps_.add(piece, writer, refs);
  }
}

void CompCWFile::closeReference() {
  if (!referenceReader_) return;
  referenceReader_->readEndCheckCRC();
  referenceReader_.reset();
}

void CompCWFile::finish(CompositionWrite& writer, ExtentRefWrite& refs) {
  blockCount_ += maps_.flush(writer, refs);
  closeReference();
  Json::Value attributes(Json::objectValue);
  attributes["path"] = path_.posix_str();
  writer._end(true, attributes);
  refs.end(writer.getStreamId());
}

std::set<uint64_t> CompCWFile::suspend(CompositionWrite& writer, ExtentRefWrite& refs) {
  blockCount_ += maps_.flush(writer, refs);
  closeReference();
  return writer.suspend();
}

std::unique_ptr<CompositionRead> CompCWFile::openRecord(const CompAddress& address, uint16_t refused) const {
  auto reader =
      std::make_unique<CompositionRead>(compositionDir_, address.streamId, address.sessionId, false, true, false);
  const auto [status, hotId, count] = reader->prepare(address.offset);
  if (status == refused) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid status[%u] for reference", unsigned{status});
  }
  if (hotId != hotId_) {
    TOLV_THROW(ex::DedupEngine::DedupException, "resume file[%s] with different hotID[%u][%u]",
               path_.posix_str().c_str(), unsigned{hotId_}, unsigned{hotId});
  }
  return reader;
}

void CompCWFile::_initResumeCopy(const CompAddress& resumeAddress, uint64_t resumeBlocks, CompositionWrite& writer,
                                 ExtentRefWrite& refs) {
  const std::unique_ptr<CompositionRead> reader = openRecord(resumeAddress, kSuspendedRecord);
  uint64_t total = 0;
  for (ChunkMapRead map = reader->readMap(); !isEmptyMap(map); map = reader->readMap()) {
    total += map.getLength();
    maps_.add(ChunkMapWrite(map), writer, refs);
  }
  if (total != resumeBlocks) {
    TOLV_THROW(ex::DedupEngine::DedupException, "block number not match[%llu][%llu]", asULL(total),
               asULL(resumeBlocks));
  }
  refs.markFlushed(writer.getStreamId());
}

void CompCWFile::_initResumeContinue(const CompAddress& continueAddress, uint8_t streamId, ExtentRefWrite& refs) {
  const std::unique_ptr<CompositionRead> reader = openRecord(continueAddress, kEndedRecord);
  for (ChunkMapRead map = reader->readMap(); !isEmptyMap(map); map = reader->readMap()) {
    writtenOffset_ = map.getEnd();
    blockCount_ += map.getLength();
    if (!map.isZeroMap()) refs.setChunkMap(streamId, map);
  }
  refs.markFlushed(continueAddress.streamId);
}

}  // namespace DedupEngine
