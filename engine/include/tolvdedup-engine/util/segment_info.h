// A run of consecutive chunks of one type in a file, with the address of its first
// chunk when the type has one and the fingerprints collected for it.
//
// Byte forms (big-endian): one segment is 25 bytes (offset u64, type u8, count u64,
// packed address u64, 0 without address); a list is a u64 count followed by the
// records. Fingerprints are part of neither.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <tolvkit/records/transfer_info.h>

#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/chunk_type.h>
#include <tolvdedup-engine/util/fingerprint.h>

namespace DedupEngine {

class SegmentInfo {
 public:
  static constexpr size_t RECORD_SIZE = 25;
  using Fingerprint = std::array<uint8_t, FINGERPRINT_SIZE>;

  // One chunk, or `count` chunks, at `offset` starting at `address`; the address is
  // kept only when the type has one. New, ShortDup and ShortZero collect fingerprints.
  SegmentInfo(ChunkType type, uint64_t offset, ChunkAddress address);
  SegmentInfo(ChunkType type, uint64_t offset, ChunkAddress address, uint64_t count);
  // A type without address (Zero, Hole): InvalidArgument "ChunkType[%u] without address"
  // for a type that has one, "Invalid empty segment" for a count of 0.
  SegmentInfo(ChunkType type, uint64_t offset, uint64_t count);
  // Decodes one 25-byte record (DataCorrupt for a chunk index of 8192 or more).
  explicit SegmentInfo(const char* record);

  ChunkType getType() const { return type_; }
  uint64_t getOffset() const { return offset_; }
  uint64_t getCount() const { return count_; }
  bool hasAddress() const { return hasAddress_; }
  // New, ShortDup and ShortZero segments collect the fingerprints of their chunks.
  bool collectsFingerprints() const { return keepFingerprints_; }
  // DedupException "Invalid usage" for a segment without address.
  ChunkAddress getAddress() const;
  const std::vector<Fingerprint>& getFingerprints() const { return fingerprints_; }

  // Appends a copy of the 32 bytes at `fingerprint`.
  void addFingerprint(const uint8_t* fingerprint);
  // Gives back the room reserved beyond the fingerprints held, for a segment that waits complete: a one-chunk
  // segment otherwise keeps room for 128.
  void releaseSpareRoom() { fingerprints_.shrink_to_fit(); }

  // Appends the chunk at `offset` when it continues this segment (same type, adjacent,
  // and for an addressed segment of at most 0xFFFF chunks the next address).
  bool tryExpand(ChunkType type, uint64_t offset, ChunkAddress address);
  // Appends `n` chunks of a type without address at `offset`; DedupException
  // "Invalid use of tryExpand, no address given" for an addressed segment.
  bool tryExpand(ChunkType type, uint64_t offset, uint64_t n);

  // The 25-byte record.
  std::string serialize() const;
  static std::string serializeList(const std::list<SegmentInfo>& segments);
  // InvalidArgument "Invalid string size [%u]" below 8 bytes and
  // "Invalid string size [%u][%u]" when the length is not 8 + 25n.
  static std::list<SegmentInfo> deserializeList(const std::string& bytes);

 private:
  ChunkType type_;
  uint64_t offset_;
  uint64_t count_;
  bool hasAddress_;
  ChunkAddress address_;
  bool keepFingerprints_ = false;
  std::vector<Fingerprint> fingerprints_;
};

// Chunk counts of a segment list by type: New, ShortDup and ShortZero into newCount,
// Dup into dupCount, Zero into zeroCount, Hole into holeCount; types above 6 are
// skipped; a Raw segment raises InvalidArgument "Invalid chunk type[%u]".
tolvkit::TransferInfo parseTransferInfo(const std::list<SegmentInfo>& segments);

}  // namespace DedupEngine
