// One extent reference table: the reference counters of the 262,144 extents (1024
// buckets x 256) of one bucket group, in "<group>.ref" below a pool directory.
//
// File (big-endian): header "bRfC" 0.0 with the CRC-32 of the body at 8 and, at 12..27,
// 64 two-bit fields (segment s at byte 12 + s/4, bits 2(s mod 4)) holding each
// segment's counter width - 1; bytes 64..4095 unused; the body from 4096.
// Segment s (0..63) holds the 4096 counters of the 16 buckets whose id has bits 4..9
// equal to s, at index (bucket & 15) x 256 + extent, each an unsigned big-endian
// integer of the segment's width (1 to 4 bytes). Segments lie back to back: segment s
// starts at page start(s) (start(0) = 0, start(s + 1) = start(s) + width(s)).
//
// Tables are never changed in place: a writer loads a table, applies deltas and writes
// the result below another pool root (a work area), from where a move installs it.
// Neither class locks.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/group_id.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

// pool << 56 | bucket id << 16 | extent index (0..255).
using ExtentAddress = uint64_t;

inline constexpr char REF_TABLE_MAGIC[4] = {'b', 'R', 'f', 'C'};
inline constexpr const char* REF_TABLE_SUFFIX = ".ref";
inline constexpr uint32_t REF_TABLE_SEGMENTS = 64;
inline constexpr uint32_t REF_TABLE_SEGMENT_COUNTERS = 4096;
inline constexpr uint32_t REF_TABLE_BODY_OFFSET = 4096;
inline constexpr uint32_t REF_TABLE_BUFFER_SIZE = 1048576;
inline constexpr uint32_t REF_MAX_WIDTH = 4;

inline ExtentAddress makeExtentAddress(uint8_t pool, uint64_t bucketId, uint16_t extent) {
  return uint64_t{pool} << 56 | bucketId << 16 | extent;
}

tolvkit::Path getRefTablePath(const tolvkit::Path& root, const GroupID& group);
// The same, after creating the missing parent directories below `root`.
tolvkit::Path prepareRefTablePath(const tolvkit::Path& root, const GroupID& group);

// Stores `value` big-endian in `width` bytes; DedupException "refCount[%u] > size [%u]"
// when it does not fit.
void set_ref_to_buf(uint8_t* buffer, uint32_t value, uint64_t width);

class ExtentRefTableHeader : public IndexHeader {
 public:
  // A new table: every width 1.
  ExtentRefTableHeader();
  // Reads and validates the header at the descriptor's position (DefaultVersion).
  ExtentRefTableHeader(tolvkit::ScopedFd& fd, OpenAction action);

  // Writes the width fields from the segment starts, then the frame's bytes.
  const char* output() override;

  // Body length: 4096 x start(64).
  uint32_t getDataLeng() const;
  uint32_t getRefCrc() const;
  void setRefCrc(uint32_t crc);
  // (body offset of the counter, width).
  std::pair<uint32_t, uint8_t> getRefOffAndSize(ExtentAddress address) const;
  // Body offset of the address's segment.
  uint32_t getSegStart(ExtentAddress address) const;
  // DedupException "size should between [1-%u] you give [%u]".
  void setRefSize(ExtentAddress address, uint8_t width);

  // std::out_of_range for a segment above 63.
  uint8_t _getRefSize(uint32_t segment) const;
  void _setRefSize(uint32_t segment, uint8_t width);
  uint8_t _getRefSizeFromHeader(uint32_t segment) const;
  void _setRefSizeToHeader(uint32_t segment, uint8_t width);

 private:
  std::array<uint16_t, REF_TABLE_SEGMENTS + 1> starts_{};
};

// Loads a table, applies one set of deltas and writes the result once.
class ExtentRefTableWrite {
 public:
  // Loads the table of `group` below `root`; a missing file (or an empty root) gives a
  // table of zeros. DataCorrupt "Invalid ref table crc[%s]" for a damaged body; header
  // errors pass.
  ExtentRefTableWrite(const tolvkit::Path& root, const GroupID& group);
  // Warns "destruct RefTable without flush to disk[%llu]" when never flushed.
  ~ExtentRefTableWrite();
  ExtentRefTableWrite(const ExtentRefTableWrite&) = delete;
  ExtentRefTableWrite& operator=(const ExtentRefTableWrite&) = delete;

  // Adds every delta (ascending address order), widening segments as needed, writes
  // the table below `destination` (O_EXCL when `exclusive`, else replacing) and returns
  // the changed extents whose counter is 0. DedupException "ref-count is more than
  // UINT32_MAX, ...", "ref-count should not become below 0, ...", "_pTab is null maybe
  // double flush?", "Wrong extent ref id[%llu], addrID[%llu]" for an address of another
  // group, "Invalid extent index[%u]" above 255.
  ExtentSet addCountAndFlush(const std::map<ExtentAddress, int64_t>& deltas, const tolvkit::Path& destination,
                             bool exclusive);

  // Widens the segment of `address`. DedupException "try to expand table but size don't
  // change [%u]", "invaild size [%u]", "Bug, remainSrc[%u] or remainDst[%u] overflow
  // tabsize[%u]".
  void _expandTable(ExtentAddress address, uint64_t oldWidth, uint64_t newWidth);
  // Writes header and body, syncs file and directory, releases the buffer.
  void _flush(const tolvkit::Path& destination, bool exclusive);

  const ExtentRefTableHeader& header() const { return *header_; }

 private:
  GroupID group_;
  std::unique_ptr<uint8_t[]> _pTab;
  std::unique_ptr<ExtentRefTableHeader> header_;
};

class ExtentRefTableRead {
 public:
  // Loads the table of `group` below `root`. A missing file gives a table of zeros
  // (logged as an error) that isMissing() reports.
  ExtentRefTableRead(const tolvkit::Path& root, const GroupID& group);
  ExtentRefTableRead(const ExtentRefTableRead&) = delete;
  ExtentRefTableRead& operator=(const ExtentRefTableRead&) = delete;

  // The queries raise DedupException "Wrong extent ref id[%llu], addrID[%llu]" for an
  // address outside the group.
  uint32_t getCount(ExtentAddress address) const;
  // Any counter of the bucket (pool << 40 | bucket id) not zero.
  bool hasBucket(uint64_t bucketAddress) const;
  std::bitset<256> getBucketExtentSet(uint64_t bucketAddress) const;
  // Every counter zero.
  bool empty() const;
  // The table file did not exist.
  bool isMissing() const { return missing_; }
  const GroupID& group() const { return group_; }

 private:
  void checkBucket(uint64_t bucketAddress) const;

  GroupID group_;
  std::unique_ptr<uint8_t[]> _pTab;
  std::unique_ptr<ExtentRefTableHeader> header_;
  bool missing_ = false;
};

}  // namespace DedupEngine
