#include <tolvdedup-engine/util/city_hash.h>

#include <gtest/gtest.h>

#include <vector>

namespace DedupEngine {
namespace {

// The reference data of the published algorithm's own test: byte i of a
// pseudo-random stream, and the hash of the i bytes starting at i * i.
std::vector<uint8_t> referenceData(size_t size) {
  constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
  std::vector<uint8_t> data(size);
  uint64_t a = 9;
  uint64_t b = 777;
  for (size_t i = 0; i < size; ++i) {
    a += b;
    b += a;
    a = (a ^ (a >> 41)) * k0;
    b = (b ^ (b >> 41)) * k0 + i;
    data[i] = static_cast<uint8_t>(b >> 37);
  }
  return data;
}

TEST(CityHash64, MatchesPublishedVectorsAcrossEveryLengthClass) {
  struct Vector {
    size_t length;
    uint64_t expected;
  };
  // Lengths cover 0, 1-3, 4-7, 8-16, 17-32, 33-64 and one, two and more 64-byte blocks.
  const Vector vectors[] = {
      {0, 0x9ae16a3b2f90404fULL},   {1, 0x541150e87f415e96ULL},   {2, 0x0f3786a4b25827c1ULL},
      {3, 0xef923a7a1af78eabULL},   {4, 0x11df592596f41d88ULL},   {7, 0x1b5a063fb4c7f9f1ULL},
      {8, 0xa0f10149a0e538d6ULL},   {16, 0x03ead5f21d344056ULL},  {17, 0x6abbfde37ee03b5bULL},
      {32, 0x0782fa1b08b475e7ULL},  {33, 0xc5dc19b876d37a80ULL},  {44, 0x159f4d9e0307b111ULL},
      {64, 0xe88419922b87176fULL},  {65, 0x105191e0ec8f7f60ULL},  {100, 0x6369163565814de6ULL},
      {128, 0xb2e23e8116c2ba9fULL}, {129, 0x8aa77f52d7868eb9ULL},
  };
  const auto data = referenceData(129 * 129 + 129);
  for (const auto& v : vectors) {
    EXPECT_EQ(cityHash64(data.data() + v.length * v.length, v.length), v.expected) << "length " << v.length;
  }
}

TEST(CityHash64, StringFormHashesTheBytesAndIsStable) {
  EXPECT_EQ(cityHash64(std::string()), 0x9ae16a3b2f90404fULL);
  const std::string path = "/volume1/@dedup/repository";
  EXPECT_EQ(cityHash64(path), cityHash64(path.data(), path.size()));
  EXPECT_NE(cityHash64(path), cityHash64(path + "2"));
}

}  // namespace
}  // namespace DedupEngine
