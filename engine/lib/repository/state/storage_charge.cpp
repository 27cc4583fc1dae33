/*
 * Computes how many bytes of a segment are charged. caculateDeltaSize cuts the segment at the
 * offsets of the charge ranges and adds up add_charge_cbt for the pieces. No state is kept between
 * calls, and input that cannot be charged raises InvalidArgument.
 */
#include <tolvdedup-engine/repository/storage_charge.h>

#include <algorithm>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/util/segment_info.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;
using tolvkit::ChargeInfo;

namespace {

constexpr uint64_t CHUNK_BYTES = 4096;

// Raw has no case here and is refused through the default branch.
uint64_t dedupCharge(uint64_t length, ChunkType type) {
  switch (type) {
    case ChunkType::New:
    case ChunkType::ShortDup:
    case ChunkType::ShortZero: return length;
    case ChunkType::Dup:
    case ChunkType::Zero: return 0;
    default: TOLV_THROW(ex::InvalidArgument, "Invalid chunk type[%u]", static_cast<unsigned>(type));
  }
}

}  // namespace

uint64_t add_charge_cbt(uint64_t offset, uint64_t length, ChunkType type, ChargeInfo::Type chargeType) {
  // Tested before the charge type, so a hole that lies ahead of the first range costs 0 instead of
  // raising.
  if (type == ChunkType::Hole) return 0;
  switch (chargeType) {
    case ChargeInfo::ByTransferSize: return length;
    case ChargeInfo::ByDedupSize: return dedupCharge(length, type);
    case ChargeInfo::None:
      TOLV_THROW(ex::InvalidArgument,
                 "segment's charge type should not be 'None', maybe offset[%lld] is not include in the charge range",
                 static_cast<long long>(offset));
    default: return 0;
  }
}

// Ranges must be in ascending offset order. Four Dup chunks at 0 with ByTransferSize from 0 and
// ByDedupSize from 8192 cost 8192 for the first piece and 0 for the second.
uint64_t caculateDeltaSize(const SegmentInfo& segment, const std::list<ChargeInfo::Range>& ranges) {
  if (ranges.empty()) TOLV_THROW(ex::InvalidArgument, "no charge info");
  const ChunkType type = segment.getType();
  uint64_t position = segment.getOffset();
  const uint64_t end = position + CHUNK_BYTES * segment.getCount();
  ChargeInfo::Type inForce = ChargeInfo::None;
  uint64_t total = 0;
  for (const ChargeInfo::Range& range : ranges) {
    // A range starting at or before the position only replaces the type in force, so of two ranges
    // with equal offsets the later one wins.
    if (range.offset > position) {
      const uint64_t pieceEnd = std::min<uint64_t>(range.offset, end);
      total += add_charge_cbt(position, pieceEnd - position, type, inForce);
      position = pieceEnd;
      if (position >= end) break;
    }
    inForce = range.type;
  }
  if (position < end) total += add_charge_cbt(position, end - position, type, inForce);
  return total;
}

}  // namespace DedupEngine
