// The 32-byte head of a composition record (all integers big-endian):
//   0-1 "Mu", 2-3 status, 4-5 hot id, 6-13 chunk-map count, 14-17 CRC-32 of the map
//   bytes, 18-19 flags (bit 0: a redundancy trailer follows), 20-23 attribute length,
//   24-27 CRC-32 of the attributes (0 without), 28-31 CRC-32 of bytes 0-27.
// The head is followed by count 20-byte chunk-map records, the attribute JSON text and
// the redundancy trailer over the map bytes (block size 8192).
//
// Only format major 1 (the composition header's major) has records of this form;
// major 0 raises NotSupportOlderVersion, anything else DedupException.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace DedupEngine {

class CompositionFile;

enum class CompositionStatus : uint16_t {
  Complete = 0,   // ended normally, carries the end attributes
  Suspended = 1,  // may be resumed; no attributes
};

// A composition's format major, as its header holds it.
using CompMajor = uint16_t;

inline constexpr uint32_t COMPOSITION_REDUNDANCY_BLOCK = 8192;
inline constexpr size_t CHUNK_MAP_RECORD_SIZE = 20;

// Checks that `major` stores 20-byte chunk-map records and returns that size;
// NotSupportOlderVersion "Older format not support[%u]" for 0, DedupException
// "Invalid major [%u]" for others.
size_t get_map_length(CompMajor major);

class RecordHead {
 public:
  static constexpr size_t SIZE = 32;

  // A new major-1 head with flags 1; InvalidArgument "File extent attribute too
  // long[%zu]" for an attribute length above 32 bits.
  RecordHead(CompositionStatus status, uint16_t hotId, uint64_t count, uint32_t mapCrc, size_t attrLen,
             uint32_t attrCrc);
  // Reads the head at logical `offset` of `file` (located for `mode`). DataCorrupt
  // "invalid composition record head magic[%s][%llu]" or "invalid composition record
  // head CRC[%u][%llu][%s]"; the status is not checked here.
  RecordHead(CompMajor major, uint64_t offset, CompositionFile& file, int mode);

  // 32 for major 1; NotSupportOlderVersion "Not support old composition[%u]" for 0.
  static size_t getLength(CompMajor major);

  // DedupException "Invalid compostion status[%u]" for a stored value other than 0 or 1.
  CompositionStatus getStatus() const;
  uint16_t getRawStatus() const;
  uint16_t getHotId() const;
  uint64_t getCount() const;
  uint32_t getMapCrc() const;
  uint16_t getFlags() const;
  bool hasRedundancy() const { return (getFlags() & 1) != 0; }
  uint32_t getAttrLen() const;
  uint32_t getAttrCrc() const;
  CompMajor getMajor() const { return major_; }

  // Logical end of the record whose head lies at `headOffset`.
  uint64_t getRecordEnd(uint64_t headOffset) const;

  const uint8_t* data() const { return bytes_.data(); }

 private:
  CompMajor major_;
  std::array<uint8_t, SIZE> bytes_{};
};

}  // namespace DedupEngine
