// Sets of repository locations, one BitSet per pool (0 to 255).
//
//   ExtentSet: position (bucket id << 8) + extent index in the set of the bucket's pool
//   BucketSet: position bucket id (40 bits)
//   GroupSet:  position bucket id >> 10 (30 bits)
//
// A bucket address is pool << 40 | bucket id. Move-only values, no locking.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include <tolvdedup-engine/util/bit_set.h>
#include <tolvdedup-engine/util/chunk_address.h>

namespace DedupEngine {

class ChunkMapRead;

class StreamSet {
 public:
  static constexpr unsigned POOLS = 256;

  StreamSet() = default;
  StreamSet(StreamSet&&) noexcept = default;
  StreamSet& operator=(StreamSet&&) noexcept = default;
  StreamSet(const StreamSet&) = delete;
  StreamSet& operator=(const StreamSet&) = delete;

  BitSet& operator[](uint8_t pool) { return sets_[pool]; }
  const BitSet& operator[](uint8_t pool) const { return sets_[pool]; }

  StreamSet& operator+=(const StreamSet& other);
  // Removes other's members per pool and compacts each pool's set.
  StreamSet& operator-=(const StreamSet& other);
  bool compare(const StreamSet& other) const;
  bool contain(const StreamSet& other) const;

 private:
  std::array<BitSet, POOLS> sets_;
};

class ExtentSet : public StreamSet {
 public:
  static constexpr uint32_t EXTENTS_PER_BUCKET = 256;
  static constexpr uint32_t CHUNKS_PER_EXTENT = DedupEngine::CHUNKS_PER_EXTENT;

  ExtentSet() = default;

  // DedupException "Not suppot etIdx[%u]" for an index of 256 or more.
  void set(uint64_t bucketAddress, uint16_t extentIdx, bool value);
  // All 256 extents of the bucket.
  void set(uint64_t bucketAddress, bool value);
  // Every extent that an address map's run covers (the repeat does not widen it);
  // a zero map changes nothing.
  void set(const ChunkMapRead& map, bool value);
  // False for an index above 255.
  bool test(uint64_t bucketAddress, uint16_t extentIdx) const;
  // Bit i set when extent i of the bucket is a member.
  std::bitset<EXTENTS_PER_BUCKET> get(uint64_t bucketAddress) const;
};

class BucketSet : public StreamSet {
 public:
  BucketSet() = default;
  // The buckets of all extents of `extents`.
  explicit BucketSet(const ExtentSet& extents);
};

class GroupSet : public StreamSet {
 public:
  GroupSet() = default;
  // The groups of all buckets of `buckets`.
  explicit GroupSet(const BucketSet& buckets);
};

}  // namespace DedupEngine
