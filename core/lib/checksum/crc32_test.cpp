/*
 * Holds a family of CRC-32 routines to one answer: the published check value, zlib's result and
 * each other's. One table gives them a common signature of data, length and previous CRC, so the
 * tests loop over it and name the failing entry. They vary alignment, length, starting value and
 * the way input is split, and a last test checks the lookup table by its recurrence.
 */
#include <tolvkit/checksum/crc32.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Variant = uint32_t (*)(const void*, size_t, uint32_t);

// Binds the fourth argument so the routine fits the Variant signature; 256 and 0 run as separate
// entries.
uint32_t prefetch256(const void* data, size_t length, uint32_t previous) {
  return crc32_16bytes_prefetch(data, length, previous, 256);
}
uint32_t prefetch0(const void* data, size_t length, uint32_t previous) {
  return crc32_16bytes_prefetch(data, length, previous, 0);
}
// Moves previous to the front. A const void* does not convert implicitly to zlib's const Bytef*,
// so this call cannot pick zlib's function of the same name.
uint32_t mainEntry(const void* data, size_t length, uint32_t previous) { return crc32(previous, data, length); }

// zlib's routine: the reference every variant must agree with.
uint32_t reference(const void* data, size_t length, uint32_t previous) {
  // The length narrows to uInt, which holds the largest buffer used here, 1 MiB.
  return static_cast<uint32_t>(
      ::crc32(static_cast<uLong>(previous), static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

const std::vector<std::pair<const char*, Variant>>& variants() {
  static const std::vector<std::pair<const char*, Variant>> all = {
      {"crc32", mainEntry},
      {"crc32_bitwise", crc32_bitwise},
      {"crc32_halfbyte", crc32_halfbyte},
      {"crc32_1byte", crc32_1byte},
      {"crc32_1byte_tableless", crc32_1byte_tableless},
      {"crc32_1byte_tableless2", crc32_1byte_tableless2},
      {"crc32_8bytes", crc32_8bytes},
      {"crc32_4x8bytes", crc32_4x8bytes},
      {"crc32_16bytes", crc32_16bytes},
      {"crc32_16bytes_prefetch(256)", prefetch256},
      {"crc32_16bytes_prefetch(0)", prefetch0},
  };
  return all;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST(Crc32, CheckValueForEveryVariantAtEveryAlignment) {
  const char* check = "123456789";
  // The 64-byte alignment makes align the true offset from a 16-byte boundary. The furthest byte
  // written is 15 + 9 = 24, well inside the array.
  alignas(64) char buffer[64 + 16];
  for (size_t align = 0; align < 16; ++align) {
    std::memcpy(buffer + align, check, 9);
    for (const auto& [name, fn] : variants()) {
      EXPECT_EQ(fn(buffer + align, 9, 0), 0xCBF43926u) << name << " at alignment " << align;
    }
  }
}

TEST(Crc32, ContinuesAcrossPiecesAndKeepsValueForEmptyInput) {
  for (const auto& [name, fn] : variants()) {
    // The CRC of the first piece is passed as previous for the second, which must equal the CRC of
    // all nine digits.
    EXPECT_EQ(fn("6789", 4, fn("12345", 5, 0)), 0xCBF43926u) << name;
    // Length zero must hand previous back unchanged, complement steps included.
    EXPECT_EQ(fn("x", 0, 0x12345678u), 0x12345678u) << name;
    EXPECT_EQ(fn("x", 0, 0), 0u) << name;
  }
}

TEST(Crc32, VariantsAgreeOnEveryLengthAndAlignment) {
  // The largest access is offset 15 plus length 200, which the 264 bytes cover.
  const auto data = randomBytes(200 + 64, 7);
  for (size_t align = 0; align < 16; ++align) {
    for (size_t length = 0; length <= 200; ++length) {
      const uint32_t expected = reference(data.data() + align, length, 0);
      for (const auto& [name, fn] : variants()) {
        ASSERT_EQ(fn(data.data() + align, length, 0), expected)
            << name << " length " << length << " alignment " << align;
        // A non-zero previous value exercises the complement handling.
        ASSERT_EQ(fn(data.data() + align, length, 0xDEADBEEFu), reference(data.data() + align, length, 0xDEADBEEFu))
            << name << " length " << length << " alignment " << align;
      }
    }
  }
}

TEST(Crc32, LargeBufferMatchesPiecewiseResult) {
  const auto data = randomBytes(1 << 20, 11);
  const uint32_t whole = reference(data.data(), data.size(), 0);
  uint32_t pieces = 0;
  // An odd step moves each piece to another alignment. 1048576 bytes make 256 pieces of 4093 and a
  // last one of 768, hence the min.
  for (size_t at = 0; at < data.size(); at += 4093) {
    pieces = mainEntry(data.data() + at, std::min<size_t>(4093, data.size() - at), pieces);
  }
  EXPECT_EQ(whole, pieces);
  for (const auto& [name, fn] : variants()) EXPECT_EQ(fn(data.data(), data.size(), 0), whole) << name;
}

TEST(Crc32, LookupTableRowsFollowTheirDefinition) {
  EXPECT_EQ(Crc32Lookup[0][0], 0u);
  EXPECT_EQ(Crc32Lookup[0][1], 0x77073096u);
  EXPECT_EQ(Crc32Lookup[0][128], 0xEDB88320u);
  EXPECT_EQ(Crc32Lookup[0][255], 0x2D02EF8Du);
  // Row k is row k-1 advanced by one zero byte, so row 0 and this recurrence fix the other fifteen
  // rows.
  for (int k = 1; k < 16; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint32_t prev = Crc32Lookup[k - 1][i];
      ASSERT_EQ(Crc32Lookup[k][i], (prev >> 8) ^ Crc32Lookup[0][prev & 0xFF]) << k << "/" << i;
    }
  }
}

}  // namespace
