#include <tolvdedup-engine/repository/job.h>

#include <openssl/evp.h>

#include <cstring>

#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

Fingerprint digestZeroBlock() {
  const std::vector<unsigned char> zeros(CHUNK_SIZE, 0);
  Fingerprint out{};
  unsigned int size = 0;
  if (EVP_Digest(zeros.data(), zeros.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
    TOLV_THROW(ex::Exception, "failed to digest the zero block");
  }
  return out;
}

unsigned typeValue(ChunkType type) { return static_cast<unsigned>(type); }
unsigned typeValue(JobType type) { return static_cast<unsigned>(type); }

void requireAligned(uint64_t offset, uint64_t length) {
  if (offset % CHUNK_SIZE != 0 || length % CHUNK_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "Not alinged offset[%llu], leng[%llu]", static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(length));
  }
}

}  // namespace

const Fingerprint& zeroBlockFingerprint() {
  static const Fingerprint digest = digestZeroBlock();
  return digest;
}

ChunkInfo::ChunkInfo(uint64_t off, ChunkType t) : offset(off), type(t) {
  if (t != ChunkType::Zero && t != ChunkType::Hole) {
    TOLV_THROW(ex::InvalidArgument, "Invalid chunk type[%u]", typeValue(t));
  }
  fingerprint = zeroBlockFingerprint();
}

ChunkInfo::ChunkInfo(uint64_t off, ChunkBytes bytes, uint64_t len)
    : offset(off), data(std::move(bytes)), length(data ? len : 0), type(ChunkType::Raw) {}

void ChunkInfo::setZeroTypeOnly() {
  if (type != ChunkType::Raw) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid chunk type[%d] to set empty", static_cast<int>(type));
  }
  type = ChunkType::Zero;
}

void ChunkInfo::setZeroType() {
  setZeroTypeOnly();
  fingerprint = zeroBlockFingerprint();
  data.reset();
  length = 0;
}

void ChunkInfo::setNewType() {
  if (type != ChunkType::Raw) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid chunk type[%d] to set new", static_cast<int>(type));
  }
  type = ChunkType::New;
}

void ChunkInfo::setNewChunkAddress(ChunkAddress addr, bool isSampled) {
  address = addr;
  sampled = isSampled;
}

void ChunkInfo::fillZeroData() {
  data = std::make_unique<char[]>(CHUNK_SIZE);  // value-initialised: zeros
  length = CHUNK_SIZE;
}

void ChunkInfo::setDupType(ChunkAddress addr, bool isSampled) {
  if (type == ChunkType::Zero && !data) fillZeroData();
  address = addr;
  type = ChunkType::Dup;
  sampled = isSampled;
}

void ChunkInfo::setShortType() {
  if (type == ChunkType::Zero) {
    if (!data) fillZeroData();
    type = ChunkType::ShortZero;
  } else if (type == ChunkType::Dup) {
    type = ChunkType::ShortDup;
  } else {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid chunk type[%d] to change new", static_cast<int>(type));
  }
}

std::string ChunkInfo::str() const {
  return std::string("type: [") + chunkTypeName(type) + "], offset: [" + std::to_string(offset) + "], length: [" +
         std::to_string(CHUNK_SIZE) + "]";
}

FileJob::FileJob(std::shared_ptr<const OpenedFile> f, int64_t eof, std::list<ChunkInfo>&& list)
    : SequentialJob(0), file(std::move(f)), eofSize(eof), jobType(JobType::JobData), chunks(std::move(list)) {
  chunkNum = chunks.size();
}

FileJob::FileJob(std::shared_ptr<const OpenedFile> f, JobType type, uint64_t seq)
    : SequentialJob(seq), file(std::move(f)), jobType(type) {}

void FileJob::requireData() const {
  if (jobType != JobType::JobData) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid JobType[%u]", typeValue(jobType));
  }
}

std::string FileJob::pathText() const { return file ? file->path.posix_str() : std::string(); }

std::list<ChunkInfo>::iterator FileJob::begin() {
  requireData();
  return chunks.begin();
}

std::list<ChunkInfo> FileJob::exportChunk() {
  requireData();
  chunkNum = 0;
  return std::move(chunks);
}

std::list<ChunkInfo> FileJob::exportChunk(uint64_t n) {
  if (n >= chunkNum) return exportChunk();
  requireData();
  std::list<ChunkInfo> out;
  auto end = chunks.begin();
  std::advance(end, static_cast<long>(std::min<uint64_t>(n, chunks.size())));
  out.splice(out.end(), chunks, chunks.begin(), end);
  chunkNum -= n;
  return out;
}

void FileJob::_addChunk(uint64_t offset, Chunk&& chunk) {
  if (chunk.size() != CHUNK_SIZE) TOLV_THROW(ex::InvalidArgument, "Invalid chunk[%zu]", chunk.size());
  if (offset % CHUNK_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "Not alinged offset[%llu]", static_cast<unsigned long long>(offset));
  }
  if (jobType != JobType::JobData) TOLV_THROW(ex::InvalidArgument, "Invalid JobType[%u]", typeValue(jobType));
  _addChunk(ChunkInfo(offset, chunk.release(), CHUNK_SIZE));
}

void FileJob::_addChunk(ChunkInfo&& chunk) {
  if (chunk.length > CHUNK_SIZE) TOLV_THROW(ex::InvalidArgument, "Invalid chunk[%zu]", size_t(chunk.length));
  if (jobType != JobType::JobData) TOLV_THROW(ex::InvalidArgument, "Invalid JobType[%u]", typeValue(jobType));
  chunks.push_back(std::move(chunk));
  ++chunkNum;
}

void FileJob::_addChunk(ChunkType type, uint64_t offset, uint64_t length) {
  requireAligned(offset, length);
  if (jobType == JobType::JobData) {
    std::list<ChunkInfo> added;
    for (uint64_t at = offset; at < offset + length; at += CHUNK_SIZE) added.emplace_back(at, type);
    chunkNum += added.size();
    chunks.splice(chunks.end(), added);
    return;
  }
  if (jobType == JobType::JobZero && type != ChunkType::Zero) {
    TOLV_THROW(ex::InvalidArgument, "Invalid ChunkType[%u] for JobZero", typeValue(type));
  }
  if (jobType == JobType::JobHole && type != ChunkType::Hole) {
    TOLV_THROW(ex::InvalidArgument, "Invalid JobType[%u] for JobHole", typeValue(type));
  }
  if (chunkNum == 0) {
    runOffset = offset;
  } else if (offset != runOffset + chunkNum * CHUNK_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "Invalid offset[%u]", static_cast<unsigned>(offset));
  }
  chunkNum += length / CHUNK_SIZE;
}

uint64_t FileJob::getOffset() const {
  if (jobType == JobType::JobData) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid JobType Data");
  return runOffset;
}

uint64_t FileJob::getEndOffset() {
  if (jobType != JobType::JobData) return runOffset + chunkNum * CHUNK_SIZE;
  return chunks.back().offset + CHUNK_SIZE;
}

uint64_t FileJob::getEndOffset() const {
  if (!chunks.empty()) return chunks.back().offset + CHUNK_SIZE;
  if (isEOF()) return static_cast<uint64_t>(eofSize);
  TOLV_THROW(ex::DedupEngine::DedupException, "no chunk and not EOF ? [%s]", pathText().c_str());
}

uint64_t FileJob::calculateRealSize() const {
  switch (jobType) {
    case JobType::JobZero: return chunkNum * CHUNK_SIZE;
    case JobType::JobHole: return 0;
    case JobType::JobData: break;
  }
  uint64_t size = 0;
  for (const ChunkInfo& c : chunks) {
    if (c.type == ChunkType::Raw || c.type == ChunkType::Zero) size += CHUNK_SIZE;
  }
  return size;
}

void FileJob::convert() {
  if (jobType == JobType::JobData) TOLV_THROW(ex::InvalidArgument, "Invalid JobType data");
  const ChunkType type = jobType == JobType::JobZero ? ChunkType::Zero : ChunkType::Hole;
  std::list<ChunkInfo> records;
  for (uint64_t i = 0; i < chunkNum; ++i) records.emplace_back(runOffset + i * CHUNK_SIZE, type);
  chunks.splice(chunks.end(), records);
  jobType = JobType::JobData;
  runOffset = 0;
}

OrderedFileJob::OrderedFileJob(std::shared_ptr<const OpenedFile> f, JobType type, uint64_t offset, uint64_t seq)
    : FileJob(std::move(f), type, seq), dataOffset(offset) {
  if (offset % CHUNK_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "Error: invalid data offset[%lld]", static_cast<long long>(offset));
  }
}

uint64_t OrderedFileJob::currentEnd() const { return dataOffset + chunkNum * CHUNK_SIZE + pendingHole; }

void OrderedFileJob::addChunk(ChunkType type, uint64_t length) {
  if (type == ChunkType::Zero) {
    _addChunk(ChunkType::Zero, currentEnd(), length);
  } else if (type == ChunkType::Hole) {
    const uint64_t total = pendingHole + length;
    const uint64_t whole = total / HOLE_UNIT * HOLE_UNIT;
    if (whole > 0) _addChunk(ChunkType::Hole, dataOffset + chunkNum * CHUNK_SIZE, whole);
    pendingHole = total - whole;
  } else {
    TOLV_THROW(ex::InvalidArgument, "Invalid ChunkType[%u]", typeValue(type));
  }
}

void OrderedFileJob::addChunk(Chunk&& chunk) { _addChunk(currentEnd(), std::move(chunk)); }

void OrderedFileJob::addChunk(Chunk&& chunk, const char* fingerprint) {
  const uint64_t length = chunk.size();
  ChunkInfo info(currentEnd(), chunk.release(), length);
  std::memcpy(info.fingerprint.data(), fingerprint, info.fingerprint.size());
  if (info.fingerprint == zeroBlockFingerprint()) info.setZeroTypeOnly();
  if (!info.data || info.length < CHUNK_SIZE) info.encoding = static_cast<uint8_t>(CompressType::ZSTD);
  _addChunk(std::move(info));
}

void OrderedFileJob::setEOF(int64_t size) {
  const uint64_t written = currentEnd();
  if (size < 0 || written >= static_cast<uint64_t>(size) + CHUNK_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "EOFSize is smaller than written size[%llu], EOFSize[%llu][%s]",
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(size), pathText().c_str());
  }
  eofSize = size;
}

AddressedJob::AddressedJob(std::shared_ptr<const OpenedFile> f, int64_t eof, uint64_t seq)
    : SequentialJob(seq), file(std::move(f)), eofSize(eof) {}

void AddressedJob::addSegment(std::list<ChunkInfo>&& list) {
  for (const ChunkInfo& c : list) {
    if (segments.empty() || !segments.back().tryExpand(c.type, c.offset, c.address)) {
      segments.emplace_back(c.type, c.offset, c.address);
    }
    SegmentInfo& last = segments.back();
    if (last.collectsFingerprints()) last.addFingerprint(c.fingerprint.data());
  }
  list.clear();
}

void AddressedJob::addSegment(JobType type, uint64_t offset, uint64_t length) {
  if (type == JobType::JobData) TOLV_THROW(ex::InvalidArgument, "Invalid job type[%u]", typeValue(type));
  if (length == 0) TOLV_THROW(ex::InvalidArgument, "Invalid empty job[%u]", typeValue(type));
  const ChunkType chunkType = type == JobType::JobZero ? ChunkType::Zero : ChunkType::Hole;
  const uint64_t count = length / CHUNK_SIZE;
  if (segments.empty() || !segments.back().tryExpand(chunkType, offset, count)) {
    segments.emplace_back(chunkType, offset, count);
  }
}

uint64_t AddressedJob::getEndOffset() const {
  const SegmentInfo& last = segments.back();
  return last.getOffset() + last.getCount() * CHUNK_SIZE;
}

tolvkit::TransferInfo AddressedJob::getTransferInfo() const { return parseTransferInfo(segments); }

BucketingJob& AddressedJob::refBucketingJob() {
  if (!bucketingJob) TOLV_THROW(ex::DedupEngine::DedupException, "No bucketing job");
  return *bucketingJob;
}

ComposingJob::ComposingJob(std::shared_ptr<const OpenedFile> f, int64_t eof, std::list<SegmentInfo>&& list,
                           uint64_t seq)
    : SequentialJob(seq), file(std::move(f)), eofSize(eof), segments(std::move(list)) {}

tolvkit::TransferInfo ComposingJob::getTransferInfo() const { return parseTransferInfo(segments); }

UpdatingJob::UpdatingJob(std::unique_ptr<SequentialJob> wrapped)
    : SequentialJob(wrapped ? wrapped->seqId : 0), job(std::move(wrapped)) {}

}  // namespace DedupEngine
