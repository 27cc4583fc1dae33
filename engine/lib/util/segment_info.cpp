/*
 * Describes runs of neighbouring 4096-byte chunks that share one type, and converts lists of them
 * to and from bytes. A segment starts with one or more chunks and grows through tryExpand() as
 * long as the next chunks follow on directly; a false result leaves it unchanged and tells the
 * caller that they do not fit. serializeList() and deserializeList() handle a big-endian count
 * followed by fixed-size records, and parseTransferInfo() adds up the chunk counts by type.
 * Fingerprints are held in memory and are not part of the records.
 */
#include <tolvdedup-engine/util/segment_info.h>

#include <algorithm>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr size_t LIST_HEAD_SIZE = 8;
constexpr size_t RESERVED_FINGERPRINTS = 128;

// The same three types that parseTransferInfo() counts as new.
bool keepsFingerprints(ChunkType type) {
  return type == ChunkType::New || type == ChunkType::ShortDup || type == ChunkType::ShortZero;
}

}  // namespace

SegmentInfo::SegmentInfo(ChunkType type, uint64_t offset, ChunkAddress address)
    : SegmentInfo(type, offset, address, 1) {}

SegmentInfo::SegmentInfo(ChunkType type, uint64_t offset, ChunkAddress address, uint64_t count)
    : type_(type), offset_(offset), count_(count), hasAddress_(has_address(type)) {
  // An address given for a type that has none is dropped, so such a segment is written with
  // address 0.
  if (hasAddress_) address_ = address;
  if (keepsFingerprints(type)) {
    keepFingerprints_ = true;
    fingerprints_.reserve(RESERVED_FINGERPRINTS);
  }
}

SegmentInfo::SegmentInfo(ChunkType type, uint64_t offset, uint64_t count)
    : type_(type), offset_(offset), count_(count), hasAddress_(has_address(type)) {
  if (hasAddress_) {
    TOLV_THROW(ex::InvalidArgument, "ChunkType[%u] without address", static_cast<unsigned>(type));
  }
  if (count == 0) TOLV_THROW(ex::InvalidArgument, "Invalid empty segment");
}

// Layout: offset in bytes 0 to 7, type in 8, count in 9 to 16, address in 17 to 24. The type goes
// through uint8_t first so that a byte above 127 does not turn negative. The caller must supply a
// whole record, as no length is passed.
SegmentInfo::SegmentInfo(const char* record)
    : type_(static_cast<ChunkType>(static_cast<uint8_t>(record[8]))),
      offset_(be::load64(record)),
      count_(be::load64(record + 9)),
      hasAddress_(has_address(type_)),
      address_(be::load64(record + 17)) {}

ChunkAddress SegmentInfo::getAddress() const {
  if (!hasAddress_) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid usage");
  return address_;
}

void SegmentInfo::addFingerprint(const uint8_t* fingerprint) {
  // The bytes are copied, so the caller may reuse its buffer afterwards.
  Fingerprint& copy = fingerprints_.emplace_back();
  std::copy_n(fingerprint, FINGERPRINT_SIZE, copy.begin());
}

bool SegmentInfo::tryExpand(ChunkType type, uint64_t offset, ChunkAddress address) {
  // A segment at offset 0 with 3 chunks accepts offset 12288 and no other.
  if (type != type_ || offset != offset_ + count_ * 4096) return false;
  // Addresses must run on without a gap too. Growth is allowed up to a count of 0xFFFF, so an
  // addressed segment ends at 65536 chunks.
  if (hasAddress_ && (count_ > 0xFFFF || address_.value() + count_ != address.value())) return false;
  ++count_;
  return true;
}

bool SegmentInfo::tryExpand(ChunkType type, uint64_t offset, uint64_t n) {
  // Tested before the throw, so calling this on an addressed segment raises an error only when
  // type and offset match.
  if (type != type_ || offset != offset_ + count_ * 4096) return false;
  if (hasAddress_) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid use of tryExpand, no address given");
  }
  count_ += n;
  return true;
}

std::string SegmentInfo::serialize() const {
  std::string record(RECORD_SIZE, '\0');
  be::store64(record.data(), offset_);
  record[8] = static_cast<char>(type_);
  be::store64(record.data() + 9, count_);
  be::store64(record.data() + 17, hasAddress_ ? address_.value() : 0);
  return record;
}

std::string SegmentInfo::serializeList(const std::list<SegmentInfo>& segments) {
  std::string bytes;
  bytes.reserve(LIST_HEAD_SIZE + RECORD_SIZE * segments.size());
  bytes.resize(LIST_HEAD_SIZE);
  be::store64(bytes.data(), segments.size());
  for (const auto& segment : segments) bytes += segment.serialize();
  return bytes;
}

std::list<SegmentInfo> SegmentInfo::deserializeList(const std::string& bytes) {
  if (bytes.size() < LIST_HEAD_SIZE) {
    TOLV_THROW(ex::InvalidArgument, "Invalid string size [%u]", static_cast<unsigned>(bytes.size()));
  }
  const uint64_t count = be::load64(bytes.data());
  const size_t body = bytes.size() - LIST_HEAD_SIZE;
  // Dividing the body size avoids multiplying a count taken from the input, which could overflow.
  // 109 bytes leave a body of 101, which is no multiple of 25 and is refused.
  if (body % RECORD_SIZE != 0 || body / RECORD_SIZE != count) {
    TOLV_THROW(ex::InvalidArgument, "Invalid string size [%u][%u]", static_cast<unsigned>(count),
               static_cast<unsigned>(bytes.size()));
  }
  std::list<SegmentInfo> segments;
  for (size_t pos = LIST_HEAD_SIZE; pos < bytes.size(); pos += RECORD_SIZE) {
    segments.emplace_back(bytes.data() + pos);
  }
  return segments;
}

tolvkit::TransferInfo parseTransferInfo(const std::list<SegmentInfo>& segments) {
  tolvkit::TransferInfo info;
  for (const auto& segment : segments) {
    switch (segment.getType()) {
      case ChunkType::New:
      case ChunkType::ShortDup:
      // Short chunks count as new here, not as duplicate or zero.
      case ChunkType::ShortZero: info.newCount += segment.getCount(); break;
      case ChunkType::Dup: info.dupCount += segment.getCount(); break;
      case ChunkType::Zero: info.zeroCount += segment.getCount(); break;
      case ChunkType::Hole: info.holeCount += segment.getCount(); break;
      case ChunkType::Raw:
        TOLV_THROW(ex::InvalidArgument, "Invalid chunk type[%u]", static_cast<unsigned>(segment.getType()));
      default: break;
    }
  }
  return info;
}

}  // namespace DedupEngine
