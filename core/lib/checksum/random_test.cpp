/*
 * Checks the random helpers through properties of their output, since the values themselves change
 * from run to run. Sets collect the draws, so that a repeated UUID or an integer or character that
 * never turns up shows as a wrong set size. The edge inputs are pinned too: zero lengths, a range
 * of one value, reversed bounds and an empty alphabet.
 */
#include <tolvkit/checksum/random.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <tolvkit/exception/classes.h>

namespace {

namespace ex = tolvkit::exception;

TEST(Random, UuidHasVersionFourLayout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = tolvkit::randomUuid();
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t at = 0; at < uuid.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(uuid[at], '-') << uuid;
      } else {
        ASSERT_NE(std::string("0123456789abcdef").find(uuid[at]), std::string::npos) << uuid;
      }
    }
    ASSERT_EQ(uuid[14], '4') << uuid;
    // The variant bits 10 lead this digit, which leaves 1000 to 1011, so 8, 9, a or b.
    ASSERT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, IntStaysWithinBoundsAndReachesBoth) {
  EXPECT_EQ(tolvkit::randomInt(7, 7), 7);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int v = tolvkit::randomInt(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  // -2 to 2 holds five values; an even draw misses a given one 2000 times running with a chance of
  // 0.8^2000.
  EXPECT_EQ(seen.size(), 5u);
  // The full int range must neither overflow nor be refused.
  tolvkit::randomInt(INT_MIN, INT_MAX);
  EXPECT_THROW(tolvkit::randomInt(3, 2), ex::InvalidArgument);
}

TEST(Random, StringDrawsOnlyFromTheAlphabet) {
  // An empty alphabet is refused only when a character must be drawn from it: length 0 passes
  // here, length 1 throws below.
  EXPECT_EQ(tolvkit::randomString(0, ""), "");
  EXPECT_EQ(tolvkit::randomString(5, "x"), "xxxxx");
  const std::string alphabet = "abc";
  const std::string text = tolvkit::randomString(3000, alphabet);
  ASSERT_EQ(text.size(), 3000u);
  EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), 3u);
  EXPECT_THROW(tolvkit::randomString(1, ""), ex::InvalidArgument);
}

TEST(Random, BlobFillsTheWholeBuffer) {
  EXPECT_EQ(tolvkit::randomBlob(0), "");
  const std::string a = tolvkit::randomBlob(4099);
  ASSERT_EQ(a.size(), 4099u);
  EXPECT_NE(a, tolvkit::randomBlob(4099));
  // Every byte position gets written: across a few draws none stays at its fill value.
  unsigned char buffer[37];
  bool touched[37] = {};
  for (int round = 0; round < 16; ++round) {
    std::fill(std::begin(buffer), std::end(buffer), 0xA5);
    tolvkit::randomBlob(buffer, sizeof(buffer));
    // A random byte equals 0xA5 once in 256 draws, so one round proves nothing about a position; a
    // written byte matches in all 16 rounds with a chance of 2^-128.
    for (size_t i = 0; i < sizeof(buffer); ++i) touched[i] = touched[i] || buffer[i] != 0xA5;
  }
  for (size_t i = 0; i < sizeof(buffer); ++i) EXPECT_TRUE(touched[i]) << i;
}

}  // namespace
