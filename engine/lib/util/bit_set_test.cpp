#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include <tolvdedup-engine/util/bit_set.h>
#include <tolvdedup-engine/util/exception.h>

namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::BitSet;

namespace {

constexpr uint64_t END = BitSet::END;

std::vector<uint64_t> walk(const BitSet& set) {
  std::vector<uint64_t> members;
  for (uint64_t p = set.front(); p != END; p = set.next(p)) {
    members.push_back(p);
    if (members.size() > 100000) break;  // a walk that never ends fails below, not hangs
  }
  return members;
}

TEST(BitSetTest, EmptySet) {
  BitSet set;
  EXPECT_EQ(set.front(), END);
  EXPECT_EQ(set.back(), END);
  EXPECT_FALSE(set.any());
  EXPECT_EQ(set.count(), 0u);
  EXPECT_TRUE(set.compact());
  EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_FALSE(set.test(0));
  EXPECT_EQ(set.next(12345), END);
}

TEST(BitSetTest, GrowsFromTheTop) {
  BitSet set;
  set.set(5, true);
  EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{1}));
  set.set(1024, true);
  EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(walk(set), (std::vector<uint64_t>{5, 1024}));

  BitSet high;
  high.set(1ULL << 20, true);  // a level-2 root at once
  EXPECT_EQ(high.getNode(), std::make_pair(uint64_t{2}, uint64_t{1}));
  high.set(3, true);
  EXPECT_EQ(high.getNode(), std::make_pair(uint64_t{3}, uint64_t{2}));
  EXPECT_EQ(walk(high), (std::vector<uint64_t>{3, 1ULL << 20}));
}

TEST(BitSetTest, ClearingNeverAllocatesAndCompactFrees) {
  BitSet set;
  set.set(7, false);
  EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
  set.set(100, true);
  set.set(1ULL << 40, false);  // beyond the root's range
  set.set(5000, false);        // on a missing path
  EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{1}));
  set.set(100, false);
  EXPECT_FALSE(set.any());
  EXPECT_EQ(set.count(), 0u);
  EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{1}));
  EXPECT_TRUE(set.compact());
  EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(BitSetTest, WalksEndAtTheTopOfTheRange) {
  const uint64_t top = END - 1;  // the highest position a set can hold
  BitSet set;
  EXPECT_THROW(set.set(END, true), dex::DedupException);
  set.set(top, true);
  EXPECT_EQ(set.getNode().first, 6u);  // a level-6 root
  EXPECT_EQ(set.front(), top);
  EXPECT_EQ(set.next(top), END);
  EXPECT_EQ(set.back(), top);
  EXPECT_THROW(set.next(END), dex::DedupException);

  // Members spread over the whole space, the last ones in the top leaf and the top level-6 slot.
  const std::vector<uint64_t> members = {0, 5, 1ULL << 40, 1ULL << 62, 1ULL << 63, END - 1024, top};
  BitSet spread;
  for (uint64_t p : members) spread.set(p, true);
  EXPECT_EQ(walk(spread), members);
  EXPECT_EQ(spread.back(), top);
  EXPECT_EQ(spread.count(), members.size());
  // Walks starting past the last member answer END instead of wrapping to the front.
  EXPECT_EQ(DedupEngine::lower_bound(nullptr, 0), END);
  BitSet low;
  low.set(3, true);
  low.set(1ULL << 61, true);  // level 6 root; nothing above bit 61
  EXPECT_EQ(low.next(1ULL << 61), END);
  EXPECT_EQ(low.next(1ULL << 62), END);
  EXPECT_EQ(low.next(END - 1), END);
}

TEST(BitSetTest, AgreesWithAnOrderedSet) {
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 20; ++round) {
    BitSet set;
    std::set<uint64_t> model;
    for (int i = 0; i < 300; ++i) {
      // Clustered and spread positions at every level, including the top.
      const uint64_t base = (random() % 4 == 0) ? random() : (random() % 5000) << (random() % 60);
      const uint64_t p = base == END ? base - 1 : base;
      const bool value = random() % 5 != 0;
      set.set(p, value);
      if (value) {
        model.insert(p);
      } else {
        model.erase(p);
      }
    }
    ASSERT_EQ(walk(set), std::vector<uint64_t>(model.begin(), model.end()));
    EXPECT_EQ(set.count(), model.size());
    EXPECT_EQ(set.back(), model.empty() ? END : *model.rbegin());
    for (int probe = 0; probe < 200; ++probe) {
      const uint64_t p = random() >> (random() % 64);
      const auto it = model.lower_bound(p == END ? p : p + 1);
      if (p != END) {
        EXPECT_EQ(set.next(p), it == model.end() ? END : *it);
      }
      EXPECT_EQ(set.test(p), model.count(p) == 1);
    }
    set.compact();
    ASSERT_EQ(walk(set), std::vector<uint64_t>(model.begin(), model.end()));
  }
}

TEST(BitSetTest, SetAlgebra) {
  BitSet a;
  BitSet b;
  for (uint64_t p : {1ULL, 2000ULL, 1ULL << 33}) a.set(p, true);
  for (uint64_t p : {1ULL << 33, 2000ULL, 1ULL}) b.set(p, true);
  EXPECT_TRUE(a.compare(b));
  BitSet subset;
  subset.set(2000, true);
  EXPECT_FALSE(a.compare(subset));
  EXPECT_FALSE(subset.compare(a));
  EXPECT_TRUE(a.contain(subset));
  EXPECT_FALSE(subset.contain(a));
  BitSet empty;
  EXPECT_TRUE(a.contain(empty));
  EXPECT_TRUE(empty.contain(empty));
  EXPECT_FALSE(empty.contain(subset));

  BitSet c;
  c.set(7, true);
  c += a;
  EXPECT_EQ(walk(c), (std::vector<uint64_t>{1, 7, 2000, 1ULL << 33}));
  c -= a;
  EXPECT_EQ(walk(c), (std::vector<uint64_t>{7}));
  EXPECT_EQ(c.getNode().second, 1u);  // -= compacts

  BitSet moved(std::move(c));
  EXPECT_FALSE(c.any());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_TRUE(moved.test(7));
  BitSet target;
  target.set(99, true);
  target = std::move(moved);
  EXPECT_FALSE(target.test(99));
  EXPECT_TRUE(target.test(7));
  target.clear();
  EXPECT_FALSE(target.any());
}

}  // namespace
