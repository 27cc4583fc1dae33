/*
 * Checks that a buffer starts zeroed and writable, that both kinds of move hand over the same
 * address, and that impossible sizes throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <tolvkit/platform/large_buffer.h>

namespace {

using tolvkit::platform::LargeBuffer;

constexpr size_t kBytes = size_t{4} << 20;

TEST(LargeBufferTest, IsZeroFilledWritableAndMovesItsMemory) {
  LargeBuffer buffer(kBytes);
  ASSERT_NE(buffer.data(), nullptr);
  EXPECT_EQ(buffer.size(), kBytes);
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + kBytes, [](char c) { return c == 0; }));
  std::memset(buffer.data(), 'k', kBytes);

  char* memory = buffer.data();
  LargeBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.data(), memory);
  EXPECT_EQ(moved.size(), kBytes);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(moved.data()[kBytes - 1], 'k');

  LargeBuffer other(4096);
  // The target already holds 4096 bytes here, so this takes the path that unmaps before taking
  // over.
  other = std::move(moved);
  EXPECT_EQ(other.data(), memory);
  EXPECT_EQ(moved.data(), nullptr);
}

TEST(LargeBufferTest, NothingOrTooMuchIsRefused) {
  EXPECT_THROW(LargeBuffer(0), std::bad_alloc);
  // With a 64-bit size_t this is 2^63 - 1 bytes, more than the address space can hold.
  EXPECT_THROW(LargeBuffer(~size_t{0} >> 1), std::bad_alloc);
}

}  // namespace
