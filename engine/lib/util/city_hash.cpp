/*
 * Computes a 64-bit hash of a byte range, choosing the routine by length: up to 16 bytes, 17 to
 * 32, 33 to 64, and a block loop beyond that. The short routines read words from both ends that
 * may overlap, so every byte counts without padding. Nothing is kept between calls, and the result
 * depends only on the bytes and their number.
 */
#include <tolvdedup-engine/util/city_hash.h>

#include <utility>

namespace DedupEngine {

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Builds the word byte by byte, lowest address least significant, so the hash does not depend on
// the host's byte order or on alignment.
uint64_t fetch64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint64_t fetch32(const uint8_t* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case for 0.
uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }

uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); }

uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

uint64_t hashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

uint64_t hashLen16(uint64_t u, uint64_t v) { return hashLen16(u, v, kMul); }

uint64_t hashLen0to16(const uint8_t* s, size_t len) {
  if (len >= 8) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = fetch64(s) + k2;
    // The second word ends at the last byte: with 11 bytes the two words cover bytes 0-7 and 3-10.
    const uint64_t b = fetch64(s + len - 8);
    const uint64_t c = rotate(b, 37) * mul + a;
    const uint64_t d = (rotate(a, 25) + b) * mul;
    return hashLen16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = fetch32(s);
    return hashLen16(len + (a << 3), fetch32(s + len - 4), mul);
  }
  // First, middle and last byte cover all of 1 to 3 bytes. With length 1 all three are byte 0, and
  // the length mixed into z tells such inputs apart.
  if (len > 0) {
    const uint32_t a = s[0];
    const uint32_t b = s[len >> 1];
    const uint32_t c = s[len - 1];
    const uint32_t y = a + (b << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (c << 2);
    return shiftMix(y * k2 ^ z * k0) * k2;
  }
  // Empty input gives this constant and s is not read.
  return k2;
}

uint64_t hashLen17to32(const uint8_t* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = fetch64(s) * k1;
  const uint64_t b = fetch64(s + 8);
  // The last 16 bytes are read from the end; at length 17 they start at byte 1 and overlap the
  // first 16.
  const uint64_t c = fetch64(s + len - 8) * mul;
  const uint64_t d = fetch64(s + len - 16) * k2;
  return hashLen16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

uint64_t hashLen33to64(const uint8_t* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  uint64_t a = fetch64(s) * k2;
  uint64_t b = fetch64(s + 8);
  const uint64_t c = fetch64(s + len - 24);
  const uint64_t d = fetch64(s + len - 32);
  const uint64_t e = fetch64(s + 16) * k2;
  const uint64_t f = fetch64(s + 24) * 9;
  const uint64_t g = fetch64(s + len - 8);
  const uint64_t h = fetch64(s + len - 16) * mul;
  const uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
  const uint64_t v = ((a + g) ^ d) + f + 1;
  const uint64_t w = bswap((u + v) * mul) + h;
  const uint64_t x = rotate(e + f, 42) + c;
  const uint64_t y = (bswap((v + w) * mul) + g) * mul;
  const uint64_t z = e + f + c;
  a = bswap((x + z) * mul + y) + b;
  b = shiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(const uint8_t* s, uint64_t a, uint64_t b) {
  return weakHashLen32WithSeeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

}  // namespace

uint64_t cityHash64(const void* data, size_t len) {
  const auto* s = static_cast<const uint8_t*>(data);
  if (len <= 16) return hashLen0to16(s, len);
  if (len <= 32) return hashLen17to32(s, len);
  if (len <= 64) return hashLen33to64(s, len);

  // Longer input: hash the tail first, then 64-byte blocks with 56 bytes of state.
  uint64_t x = fetch64(s + len - 40);
  uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
  uint64_t z = hashLen16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
  auto v = weakHashLen32WithSeeds(s + len - 64, len, z);
  auto w = weakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + fetch64(s);

  // Rounds down to whole blocks but leaves the last 1 to 64 bytes out: 128 gives 64, 129 gives
  // 128. Those bytes are already in v and w from the tail reads above. The result is at least 64
  // here, so the loop counts down to exactly 0.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
    y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + fetch64(s + 40);
    z = rotate(z + w.first, 33) * k1;
    // The order of these steps is part of the hash: v takes the old w.first before the next line
    // replaces w, and the swap makes x and z change roles for the next block.
    v = weakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = weakHashLen32WithSeeds(s + 32, z + w.second, y + fetch64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return hashLen16(hashLen16(v.first, w.first) + shiftMix(y) * k1 + z, hashLen16(v.second, w.second) + x);
}

}  // namespace DedupEngine
