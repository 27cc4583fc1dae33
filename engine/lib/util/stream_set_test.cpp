#include <gtest/gtest.h>

#include <vector>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::BitSet;
using DedupEngine::BucketSet;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::ExtentSet;
using DedupEngine::GroupSet;

namespace {

uint64_t bucket(uint8_t pool, uint64_t id) { return uint64_t{pool} << 40 | id; }

std::vector<uint64_t> members(const BitSet& set) {
  std::vector<uint64_t> out;
  for (uint64_t p = set.front(); p != BitSet::END; p = set.next(p)) out.push_back(p);
  return out;
}

std::vector<uint32_t> extentsOf(const ExtentSet& set, uint64_t bucketAddress) {
  std::vector<uint32_t> out;
  const auto bits = set.get(bucketAddress);
  for (uint32_t e = 0; e < 256; ++e) {
    if (bits.test(e)) out.push_back(e);
  }
  return out;
}

TEST(ExtentSetTest, SingleAndWholeBucketExtents) {
  ExtentSet set;
  set.set(bucket(3, 7), 255, true);
  EXPECT_TRUE(set.test(bucket(3, 7), 255));
  EXPECT_FALSE(set.test(bucket(3, 7), 256));
  EXPECT_THROW(set.set(bucket(3, 7), 256, true), dex::DedupException);
  EXPECT_EQ(members(set[3]), (std::vector<uint64_t>{(7 << 8) + 255}));

  set.set(bucket(200, 0xFFFFFFFFFFULL), true);
  EXPECT_EQ(set[200].count(), 256u);
  EXPECT_EQ(set.get(bucket(200, 0xFFFFFFFFFFULL)).count(), 256u);
  set.set(bucket(200, 0xFFFFFFFFFFULL), false);
  EXPECT_EQ(set[200].count(), 0u);
}

TEST(ExtentSetTest, ChunkMapsMarkTheExtentsOfTheirRun) {
  struct Case {
    uint16_t index;
    uint16_t mapNum;
    std::vector<uint32_t> extents;
  };
  const Case cases[] = {
      {30, 4, {0, 1}}, {32, 32, {1}}, {31, 1, {0}}, {8160, 32, {255}}, {0, 100, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    ExtentSet set;
    set.set(ChunkMapRead(0, ChunkAddress(5, 42, c.index), c.mapNum, 9, false), true);  // repeat adds nothing
    EXPECT_EQ(extentsOf(set, bucket(5, 42)), c.extents) << c.index << "+" << c.mapNum;
    EXPECT_EQ(set[5].count(), c.extents.size());
  }
  ExtentSet zero;
  zero.set(ChunkMapRead(0, 100000u, false), true);
  for (unsigned pool = 0; pool < 256; ++pool) EXPECT_FALSE(zero[static_cast<uint8_t>(pool)].any());

  // A run that would pass the last extent marks what it can, then refuses.
  ExtentSet beyond;
  EXPECT_THROW(beyond.set(ChunkMapRead(0, ChunkAddress(1, 1, 8180), 40, 0, false), true), dex::DedupException);
  EXPECT_TRUE(beyond.test(bucket(1, 1), 255));
}

TEST(StreamSetTest, PoolsStayApartAndProjectionsWalkInOrder) {
  ExtentSet extents;
  extents.set(bucket(3, 7), 0, true);
  extents.set(bucket(3, 7), 200, true);
  extents.set(bucket(3, 9), 5, true);
  extents.set(bucket(4, 7), 1, true);
  const BucketSet buckets(extents);
  EXPECT_EQ(members(buckets[3]), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(members(buckets[4]), (std::vector<uint64_t>{7}));
  EXPECT_FALSE(buckets[0].any());

  BucketSet grouped;
  grouped[2].set(1023, true);
  grouped[2].set(1024, true);
  grouped[2].set(0xFFFFFFFFFFULL, true);
  grouped[9].set(0, true);
  grouped[9].set(1023, true);
  const GroupSet groups(grouped);
  EXPECT_EQ(members(groups[2]), (std::vector<uint64_t>{0, 1, 0x3FFFFFFF}));
  EXPECT_EQ(members(groups[9]), (std::vector<uint64_t>{0}));
  EXPECT_FALSE(GroupSet(BucketSet(ExtentSet()))[0].any());
}

TEST(StreamSetTest, AlgebraAcrossPools) {
  ExtentSet a;
  ExtentSet b;
  a.set(bucket(0, 1), 1, true);
  a.set(bucket(255, 1), 1, true);
  b.set(bucket(0, 1), 1, true);
  EXPECT_FALSE(a.compare(b));  // differ in pool 255 only
  EXPECT_TRUE(a.contain(b));
  EXPECT_FALSE(b.contain(a));  // a member where b's pool is empty
  b.set(bucket(255, 1), 1, true);
  EXPECT_TRUE(a.compare(b));

  ExtentSet c;
  c.set(bucket(7, 3), 4, true);
  c += a;
  EXPECT_TRUE(c.contain(a));
  c -= a;
  EXPECT_FALSE(c[0].any());
  EXPECT_EQ(c[0].getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_TRUE(c.test(bucket(7, 3), 4));

  ExtentSet moved(std::move(c));
  EXPECT_TRUE(moved.test(bucket(7, 3), 4));
  EXPECT_FALSE(c[7].any());  // NOLINT(bugprone-use-after-move): the contract under test
}

}  // namespace
