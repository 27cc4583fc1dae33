// Where a stored chunk lives: pool (bits 63-56), bucket id (40 bits, 55-16) and
// chunk index inside the bucket (bits 15-0). The upper 48 bits (value >> 16) are
// the address id. Consecutive chunks of a bucket have consecutive values.
#pragma once

#include <cstdint>
#include <string>

namespace DedupEngine {

// Reference counts and compaction work on extents: runs of this many consecutive chunks of a bucket.
inline constexpr uint32_t CHUNKS_PER_EXTENT = 32;

class ChunkAddress {
 public:
  static constexpr uint64_t MAX_BUCKET_ID = 0xFFFFFFFFFFULL;
  // A bucket holds at most this many chunks; stored indexes stay below it.
  static constexpr uint32_t MAX_CHUNKS_PER_BUCKET = 8192;

  ChunkAddress() = default;
  // Raises DedupException "invalid bucketID[%llu]" for a bucket id above 40 bits;
  // the chunk index is not checked.
  ChunkAddress(uint8_t pool, uint64_t bucketId, uint16_t chunkIdx);
  // Adopts a stored value; raises DataCorrupt "invalid ChunkIdx[%u]" when the chunk
  // index is 8192 or more.
  explicit ChunkAddress(uint64_t packed);

  uint64_t value() const { return value_; }
  uint8_t getPoolID() const { return static_cast<uint8_t>(value_ >> 56); }
  uint64_t getBucketID() const { return (value_ >> 16) & MAX_BUCKET_ID; }
  uint16_t getChunkIdx() const { return static_cast<uint16_t>(value_); }
  // pool << 40 | bucket id.
  uint64_t getAddrID() const { return value_ >> 16; }
  // "addr[<pool>][<bucket>][<index>]".
  std::string str() const;

  bool operator==(const ChunkAddress&) const = default;
  auto operator<=>(const ChunkAddress&) const = default;

 private:
  uint64_t value_ = 0;
};

// The bucket id bits of a value shifted down to them (an address id or a chunk address >> 16).
inline constexpr uint64_t BUCKET_ID_MASK = ChunkAddress::MAX_BUCKET_ID;

}  // namespace DedupEngine
