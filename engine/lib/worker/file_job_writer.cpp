#include "file_job_writer.h"

#include <algorithm>
#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk_bytes.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/fingerprint.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

constexpr uint64_t kJobSpan = 1024ull * CHUNK_SIZE;
constexpr uint64_t kZeroJobMin = 1048576;
constexpr uint64_t kEntryLenField = 2;

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }
uint64_t alignDown(uint64_t value) { return value / CHUNK_SIZE * CHUNK_SIZE; }
bool aligned(uint64_t value) { return value % CHUNK_SIZE == 0; }

static_assert(ChunkBufferPool::kBytes == CHUNK_SIZE, "a received chunk fills one pool buffer");

Chunk zeroChunk(size_t length) { return Chunk(std::make_unique<char[]>(length), length); }

}  // namespace

FileJobWriter::FileJobWriter(Enqueue enqueue) : enqueue_(std::move(enqueue)) {}

FileJobWriter::~FileJobWriter() = default;

void FileJobWriter::open(std::shared_ptr<OpenedFile> file) {
  if (file_ || curOffset_ != 0) TOLV_THROW(ex::DedupEngine::DedupException, "open new file with remaining file");
  file_ = std::move(file);
  if (file_->resumeInfo) curOffset_ = file_->resumeInfo->size;
  handedEnd_ = curOffset_;
}

void FileJobWriter::restoreTail(const SuspendTail& tail) {
  if (tail.offset != curOffset_) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Suspend buffer offset not match[%llu][%llu]", ull(curOffset_),
               ull(tail.offset));
  }
  if (curJob_) TOLV_THROW(ex::DedupEngine::DedupException, "invalid current job");
  if (tail.data.empty()) return;
  newJob(JobType::JobData, curOffset_);
  createBuf();
  std::memcpy(bufChunk_.data(), tail.data.data(), tail.data.size());
  bufLen_ = static_cast<uint32_t>(tail.data.size());
}

void FileJobWriter::charge(uint64_t offset, tolvkit::ChargeInfo::Type type) {
  if (type == lastChargeType_) return;
  file_->chargeInfo->add(offset, type);
  lastChargeType_ = type;
}

uint64_t FileJobWriter::writtenEnd() const {
  if (!bufChunk_.empty()) return bufOffset() + bufLen_;
  if (curJob_) return curJob_->currentEnd();
  return curOffset_;
}

bool FileJobWriter::processData(const Record& record, const char* data) {
  const auto offset = static_cast<uint64_t>(record.offset);
  const auto length = static_cast<uint64_t>(record.length);
  const DataType dataType = record.dataType;
  const bool hole = dataType == DataType::HOLE;
  const ChunkType chunkType = dataType == DataType::ZERO ? ChunkType::Zero : ChunkType::Hole;
  const char* bytes = dataType == DataType::DATA ? data : nullptr;
  bool full = false;
  uint64_t pos = 0;
  if (!bufChunk_.empty()) pos = fillBuf(offset, bytes, length);
  uint64_t limit = 0;
  while (pos < length) {
    if (hole) {
      // Holes are kept in whole 128 KiB units: what lies before the next unit boundary stays a gap.
      bool stop = false;
      for (;;) {
        if (length - pos < CHUNK_SIZE) {
          stop = true;
          break;
        }
        const uint64_t at = offset + pos;
        const bool continuesHole = curJob_ && curJob_->jobType == JobType::JobHole && curJob_->currentEnd() == at;
        if (continuesHole || at % HOLE_UNIT == 0) break;
        pos = std::min((at / HOLE_UNIT + 1) * HOLE_UNIT - offset, length);
      }
      if (stop) break;
    }
    const uint64_t at = offset + pos;
    const uint64_t rest = length - pos;
    if (at >= limit) {
      const auto [jobFull, jobLimit] = prepareJob(dataType, at, rest);
      full = full || jobFull;
      limit = jobLimit;
    }
    uint64_t taken = 0;
    if (!aligned(at) || (!hole && rest < CHUNK_SIZE)) {
      createBuf();
      taken = fillBuf(at, bytes ? bytes + pos : nullptr, rest);
    } else if (dataType == DataType::DATA) {
      Chunk chunk(ChunkBufferPool::getInstance().take(), CHUNK_SIZE);
      std::memcpy(chunk.data(), bytes + pos, CHUNK_SIZE);
      curJob_->addChunk(std::move(chunk));
      taken = CHUNK_SIZE;
    } else {
      taken = std::min(alignDown(rest), limit - at);
      curJob_->addChunk(chunkType, taken);
    }
    pos += taken;
  }
  return full;
}

bool FileJobWriter::processCompressedChunkData(const Record& record, const char* data) {
  switch (record.dataType) {
    case DataType::HOLE: return processData(record, data);
    case DataType::ZERO: TOLV_THROW(ex::InvalidArgument, "unsupported type[%s] of compressed chunk mode", "ZERO");
    case DataType::DATA: break;
    default: return false;
  }
  if (!data) TOLV_THROW(ex::InvalidArgument, "null shmData");
  const auto offset = static_cast<uint64_t>(record.offset);
  const auto length = static_cast<uint64_t>(record.length);
  bool full = false;
  if (curJob_ && !(curJob_->jobType == JobType::JobData && curJob_->currentEnd() == offset)) full = enqueue();
  uint64_t used = 0;
  auto take = [&](uint64_t count) {
    if (length < used + count) {
      TOLV_THROW(ex::DedupEngine::DedupException, "insufficient length for data[%d]: [%d], need[%d]",
                 static_cast<int>(length), static_cast<int>(used), static_cast<int>(count));
    }
    const char* at = data + used;
    used += count;
    return at;
  };
  // `take` advances `used`.
  uint64_t k = 0;
  while (used < length) {
    if (!curJob_) newJob(JobType::JobData, offset + CHUNK_SIZE * k);
    const char* fingerprint = take(FINGERPRINT_SIZE);
    uint16_t stored = 0;
    std::memcpy(&stored, take(kEntryLenField), kEntryLenField);
    Chunk chunk = zeroChunk(stored);
    if (stored > 0) std::memcpy(chunk.data(), take(stored), stored);
    curJob_->addChunk(std::move(chunk), fingerprint);
    if (curJob_->chunkNum >= 1024) full = enqueue() || full;
    ++k;
  }
  if (used != length) {
    TOLV_THROW(ex::DedupEngine::DedupException, "read length is not aligned[%d]: [%d]", static_cast<int>(length),
               static_cast<int>(used));
  }
  return full;
}

std::pair<bool, uint64_t> FileJobWriter::prepareJob(DataType type, uint64_t at, uint64_t rest) {
  const uint64_t base = alignDown(at);
  if (!bufChunk_.empty()) TOLV_THROW(ex::DedupEngine::DedupException, "prepare job with not-aligned buffer");
  bool full = false;
  if (curJob_ && curJob_->currentEnd() != base) full = enqueue();
  const bool run = rest >= CHUNK_SIZE && aligned(at);
  if (curJob_) {
    switch (curJob_->jobType) {
      case JobType::JobData:
        if (type != DataType::HOLE && curJob_->chunkNum < 1024) return {full, curJob_->dataOffset + kJobSpan};
        break;
      case JobType::JobZero:
        if (type == DataType::ZERO && run) return {full, base + alignDown(rest)};
        break;
      case JobType::JobHole:
        if (type == DataType::HOLE && run) return {full, base + alignDown(rest)};
        break;
    }
    full = enqueue() || full;
  }
  if ((type != DataType::HOLE && rest < kZeroJobMin) || !aligned(at) || type == DataType::DATA) {
    newJob(JobType::JobData, base);
    return {full, base + kJobSpan};
  }
  newJob(type == DataType::HOLE ? JobType::JobHole : JobType::JobZero, base);
  return {full, base + alignDown(rest)};
}

void FileJobWriter::newJob(JobType type, uint64_t offset) {
  if (curJob_) TOLV_THROW(ex::DedupEngine::DedupException, "create new job with existing job");
  curJob_ = std::make_unique<OrderedFileJob>(file_, type, offset, seqId_);
}

bool FileJobWriter::enqueue() {
  if (!curJob_) TOLV_THROW(ex::DedupEngine::DedupException, "enqueue null job");
  if (!bufChunk_.empty()) TOLV_THROW(ex::DedupEngine::DedupException, "enqueue job with remaining bufChunk");
  if (curJob_->chunkNum == 0 && !curJob_->isEOF()) {
    curJob_.reset();
    return false;
  }
  const uint64_t end = curJob_->currentEnd();
  // Pending hole bytes never leave the job: the pipeline reaches only its whole blocks.
  const uint64_t blocksEnd = curJob_->dataOffset + curJob_->chunkNum * CHUNK_SIZE;
  TOLV_LOG_DEBUG("ENQUEUE seqID[%lld] dataOff[%lld], endOff[%lld]", static_cast<long long>(curJob_->seqId),
                 static_cast<long long>(curJob_->dataOffset), static_cast<long long>(end));
  const bool full = enqueue_(std::move(curJob_));
  curOffset_ = end;
  handedEnd_ = blocksEnd;
  ++seqId_;
  return full;
}

std::optional<SuspendTail> FileJobWriter::prepareClose(uint64_t eof, bool suspend, const std::string& endInfo) {
  const uint64_t written = writtenEnd();
  if (eof < written) {
    TOLV_THROW(ex::DedupEngine::WriteOverSize, "EOF shorter than written size[%llu], [%llu]", ull(written), ull(eof));
  }
  std::optional<SuspendTail> tail;
  if (suspend) {
    const uint64_t whole = alignDown(eof);
    tail.emplace();
    tail->offset = whole;
    if (!bufChunk_.empty() && whole == bufOffset() && bufLen_ > 0) {
      tail->data.assign(bufChunk_.cdata(), bufLen_);
      bufChunk_ = Chunk();
      bufLen_ = 0;
    }
    eof = whole;
  }
  file_->endInfo = endInfo;
  if (!bufChunk_.empty()) {
    fillBuf(eof, nullptr, 0);
    if (!bufChunk_.empty()) padBuf(eof);
  } else if (!curJob_ || curJob_->chunkNum == 0) {
    curJob_.reset();
    newJob(JobType::JobData, alignDown(eof));
  }
  if (!aligned(eof) && curJob_->currentEnd() <= alignDown(eof)) requireNoPreviousBeyond(eof, alignDown(eof));
  curJob_->setEOF(static_cast<int64_t>(eof));
  return tail;
}

bool FileJobWriter::finishClose() {
  const bool full = enqueue();
  if (curJob_ || !bufChunk_.empty()) {
    TOLV_THROW(ex::DedupEngine::DedupException, "close file[%s] with remaining data", file_->path.posix_str().c_str());
  }
  curOffset_ = 0;
  handedEnd_ = 0;
  file_.reset();
  lastChargeType_ = tolvkit::ChargeInfo::None;
  return full;
}

uint64_t FileJobWriter::bufOffset() const {
  if (!curJob_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow");
  return curJob_->currentEnd();
}

void FileJobWriter::createBuf() {
  if (!bufChunk_.empty()) TOLV_THROW(ex::DedupEngine::DedupException, "create new buffer with renaining buffer");
  if (!curJob_) TOLV_THROW(ex::DedupEngine::DedupException, "create new buffer without job");
  if (curJob_->jobType != JobType::JobData) {
    TOLV_THROW(ex::DedupEngine::DedupException, "create new buffer in wrong JobType[%u]",
               static_cast<unsigned>(curJob_->jobType));
  }
  bufLen_ = 0;
  bufChunk_ = zeroChunk(CHUNK_SIZE);
}

uint64_t FileJobWriter::fillBuf(uint64_t at, const char* data, uint64_t length) {
  if (bufChunk_.empty()) TOLV_THROW(ex::DedupEngine::DedupException, "fill empty buffer");
  const uint64_t end = bufOffset() + bufLen_;
  if (at < end) TOLV_THROW(ex::InvalidArgument, "invalid data offset[%llu], bufEndOff[%llu]", ull(at), ull(end));
  if (at > end) {
    requireNoPreviousBeyond(at, end);
    // The buffer is zero-filled: the gap only moves its end.
    bufLen_ += static_cast<uint32_t>(std::min<uint64_t>(CHUNK_SIZE - bufLen_, at - end));
  }
  uint64_t taken = 0;
  if (at == bufOffset() + bufLen_) {
    taken = std::min<uint64_t>(CHUNK_SIZE - bufLen_, length);
    if (data && taken > 0) std::memcpy(bufChunk_.data() + bufLen_, data, taken);
    bufLen_ += static_cast<uint32_t>(taken);
  }
  if (bufLen_ == CHUNK_SIZE) addBuf();
  return taken;
}

void FileJobWriter::padBuf(uint64_t eof) {
  const uint64_t end = bufOffset() + bufLen_;
  if (eof != end) {
    TOLV_THROW(ex::DedupEngine::DedupException, "invalid buffer for padding[%llu], EOFSize[%llu]", ull(end), ull(eof));
  }
  addBuf();
}

void FileJobWriter::addBuf() {
  if (!curJob_) TOLV_THROW(ex::DedupEngine::DedupException, "No existing job for buffer");
  curJob_->addChunk(std::move(bufChunk_));
  bufChunk_ = Chunk();
  bufLen_ = 0;
}

void FileJobWriter::requireNoPreviousBeyond(uint64_t at, uint64_t end) const {
  if (file_->sourceInfo && file_->sourceInfo->size > end) {
    TOLV_THROW(ex::DedupEngine::DedupException,
               "Not support not-4K-aligned write path[%s]: data offset[%llu], bufEndOff[%llu]",
               file_->path.posix_str().c_str(), ull(at), ull(end));
  }
}

}  // namespace DedupEngine::Worker
