// A group of 1024 consecutive buckets of a pool: pool in bits 47-40 and the bucket
// id of the group's first bucket (low 10 bits clear) in bits 39-0. All ones is unset.
#pragma once

#include <cstdint>

#include <tolvkit/path/path.h>

namespace DedupEngine {

class GroupID {
 public:
  static constexpr uint64_t UNSET = ~uint64_t{0};
  static constexpr uint32_t BUCKETS_PER_GROUP = 1024;

  GroupID() = default;
  explicit GroupID(uint64_t value) : value_(value) {}
  // The group that holds `bucketId` of `pool`; InvalidArgument "Invalid bucket id[%lld]"
  // above 40 bits.
  GroupID(uint8_t pool, uint64_t bucketId);

  uint64_t value() const { return value_; }
  bool isSet() const { return value_ != UNSET; }
  uint8_t getPoolID() const { return static_cast<uint8_t>(value_ >> 40); }
  uint64_t getFirstBucketID() const { return value_ & 0xFFFFFFFFFFULL; }

  // getPoolIDLayerPath of the pool and first bucket id; DedupException
  // "GroupID not initilized" when unset.
  tolvkit::Path getRelPath() const;

  bool operator==(const GroupID&) const = default;
  auto operator<=>(const GroupID&) const = default;

 private:
  uint64_t value_ = UNSET;
};

// The bits of a bucket id that pick its slot inside its group.
inline constexpr uint64_t GROUP_MASK = GroupID::BUCKETS_PER_GROUP - 1;

}  // namespace DedupEngine
