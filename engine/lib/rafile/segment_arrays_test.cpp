#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <tolvdedup-engine/rafile/data_range.h>
#include <tolvdedup-engine/rafile/segment_arrays.h>
#include <tolvkit/exception/classes.h>

namespace {

using DedupEngine::SEGDATA_SIZE;
using DedupEngine::SegmentArrays;

bool allZero(const char* array) {
  return std::all_of(array, array + SEGDATA_SIZE, [](char c) { return c == 0; });
}

// More arrays than one block holds: distinct, zero-filled, writable, and no more than the capacity.
TEST(SegmentArraysTest, HandsOutDistinctZeroArraysUpToItsCapacity) {
  constexpr size_t kCapacity = 600;  // a 2 MiB block holds 512
  SegmentArrays arrays(kCapacity);
  std::set<char*> seen;
  for (size_t i = 0; i < kCapacity; ++i) {
    char* array = arrays.take();
    ASSERT_TRUE(allZero(array)) << i;
    std::memset(array, 'x', SEGDATA_SIZE);
    EXPECT_TRUE(seen.insert(array).second) << "handed out twice: " << i;
  }
  EXPECT_EQ(arrays.taken(), kCapacity);
  EXPECT_THROW(arrays.take(), tolvkit::exception::Exception);
}

// An array given back comes out again cleared, and counts as free until then.
TEST(SegmentArraysTest, AGivenBackArrayComesBackCleared) {
  SegmentArrays arrays(2);
  char* first = arrays.take();
  char* second = arrays.take();
  std::memset(first, 'a', SEGDATA_SIZE);
  std::memset(second, 'b', SEGDATA_SIZE);
  arrays.giveBack(first);
  EXPECT_EQ(arrays.taken(), 1u);
  char* again = arrays.take();
  EXPECT_EQ(again, first);
  EXPECT_TRUE(allZero(again));
  EXPECT_EQ(second[0], 'b') << "the array still in use is untouched";
  EXPECT_THROW(arrays.take(), tolvkit::exception::Exception);
}

// After release the whole capacity is available again, in fresh zero-filled memory.
TEST(SegmentArraysTest, ReleaseFreesTheWholeCapacity) {
  SegmentArrays arrays(3);
  for (int i = 0; i < 3; ++i) std::memset(arrays.take(), 'z', SEGDATA_SIZE);
  arrays.release();
  EXPECT_EQ(arrays.taken(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(allZero(arrays.take())) << i;
}

}  // namespace
