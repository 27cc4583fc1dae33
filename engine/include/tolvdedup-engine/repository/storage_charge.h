// Bytes of a backed-up file charged to the account. A file's charge ranges are
// breakpoints in increasing offset order: from a range's offset on, its charge type is
// in force, and before the first range none is.
#pragma once

#include <cstdint>
#include <list>

#include <tolvkit/records/charge_info.h>

#include <tolvdedup-engine/util/chunk_type.h>

namespace DedupEngine {

class SegmentInfo;

// Bytes charged for `length` bytes at `offset` of chunks of type `type`:
//   Hole: 0 under every charge type.
//   ByTransferSize: length.
//   ByDedupSize: length for New, ShortDup and ShortZero, 0 for Dup and Zero;
//     InvalidArgument "Invalid chunk type[%u]" for Raw and unknown types.
//   None: InvalidArgument "segment's charge type should not be 'None', maybe offset[%lld]
//     is not include in the charge range".
//   Any other charge type: 0.
uint64_t add_charge_cbt(uint64_t offset, uint64_t length, ChunkType type, tolvkit::ChargeInfo::Type chargeType);

// Bytes charged for the segment's chunks [offset, offset + 4096 x count), each piece
// under the charge type in force there. InvalidArgument "no charge info" for no ranges;
// the errors of add_charge_cbt for a piece (nothing is returned then).
uint64_t caculateDeltaSize(const SegmentInfo& segment, const std::list<tolvkit::ChargeInfo::Range>& ranges);

}  // namespace DedupEngine
