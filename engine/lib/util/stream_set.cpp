#include <tolvdedup-engine/util/stream_set.h>

#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

uint8_t poolOf(uint64_t bucketAddress) { return static_cast<uint8_t>(bucketAddress >> 40); }

uint64_t extentPosition(uint64_t bucketAddress, uint32_t extentIdx) {
  return ((bucketAddress & BUCKET_ID_MASK) << 8) + extentIdx;
}

// Walks every member of `source` in ascending order and sets, once per run of equal
// keys, the position `project(member)` in the same pool of `target`.
template <class Project>
void projectInto(StreamSet& target, const StreamSet& source, unsigned dropBits, Project project) {
  for (unsigned pool = 0; pool < StreamSet::POOLS; ++pool) {
    const BitSet& from = source[static_cast<uint8_t>(pool)];
    BitSet& to = target[static_cast<uint8_t>(pool)];
    uint64_t previous = BitSet::END;
    for (uint64_t p = from.front(); p != BitSet::END; p = from.next(p)) {
      const uint64_t key = p >> dropBits;
      if (key == previous) continue;
      previous = key;
      to.set(project(p), true);
    }
  }
}

}  // namespace

StreamSet& StreamSet::operator+=(const StreamSet& other) {
  for (unsigned pool = 0; pool < POOLS; ++pool) sets_[pool] += other.sets_[pool];
  return *this;
}

StreamSet& StreamSet::operator-=(const StreamSet& other) {
  for (unsigned pool = 0; pool < POOLS; ++pool) sets_[pool] -= other.sets_[pool];
  return *this;
}

bool StreamSet::compare(const StreamSet& other) const {
  for (unsigned pool = 0; pool < POOLS; ++pool) {
    if (!sets_[pool].compare(other.sets_[pool])) return false;
  }
  return true;
}

bool StreamSet::contain(const StreamSet& other) const {
  for (unsigned pool = 0; pool < POOLS; ++pool) {
    if (!sets_[pool].contain(other.sets_[pool])) return false;
  }
  return true;
}

void ExtentSet::set(uint64_t bucketAddress, uint16_t extentIdx, bool value) {
  if (extentIdx >= EXTENTS_PER_BUCKET) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Not suppot etIdx[%u]", unsigned{extentIdx});
  }
  (*this)[poolOf(bucketAddress)].set(extentPosition(bucketAddress, extentIdx), value);
}

void ExtentSet::set(uint64_t bucketAddress, bool value) {
  for (uint16_t e = 0; e < EXTENTS_PER_BUCKET; ++e) set(bucketAddress, e, value);
}

void ExtentSet::set(const ChunkMapRead& map, bool value) {
  if (map.isZeroMap()) return;
  const ChunkAddress start = map.getAddress();
  const uint32_t first = start.getChunkIdx();
  const uint32_t end = (first + map.getMapNum() + CHUNKS_PER_EXTENT - 1) / CHUNKS_PER_EXTENT;
  // e stays below 2^16 (index < 2^16, run < 2^16), so the narrowing is exact.
  for (uint32_t e = first / CHUNKS_PER_EXTENT; e < end; ++e) set(start.getAddrID(), static_cast<uint16_t>(e), value);
}

bool ExtentSet::test(uint64_t bucketAddress, uint16_t extentIdx) const {
  if (extentIdx >= EXTENTS_PER_BUCKET) return false;
  return (*this)[poolOf(bucketAddress)].test(extentPosition(bucketAddress, extentIdx));
}

std::bitset<ExtentSet::EXTENTS_PER_BUCKET> ExtentSet::get(uint64_t bucketAddress) const {
  std::bitset<EXTENTS_PER_BUCKET> extents;
  const BitSet& pool = (*this)[poolOf(bucketAddress)];
  for (uint32_t e = 0; e < EXTENTS_PER_BUCKET; ++e) {
    if (pool.test(extentPosition(bucketAddress, e))) extents.set(e);
  }
  return extents;
}

BucketSet::BucketSet(const ExtentSet& extents) {
  projectInto(*this, extents, 8, [](uint64_t p) { return (p >> 8) & BUCKET_ID_MASK; });
}

GroupSet::GroupSet(const BucketSet& buckets) {
  projectInto(*this, buckets, 10, [](uint64_t p) { return (p >> 10) & 0x3FFFFFFFULL; });
}

}  // namespace DedupEngine
