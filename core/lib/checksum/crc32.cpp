/*
 * Computes CRC-32 in several ways that give the same result, from bit by bit to sixteen bytes per
 * step. The lookup tables are built at compile time and shared by the table-driven variants. Each
 * function inverts the previous CRC on entry and the register on exit, so a long input can be fed
 * in pieces by passing each result to the next call, starting with 0. Wide steps take the bulk of
 * the input and a byte loop takes the rest.
 */
#include <tolvkit/checksum/crc32.h>

#include <cstdint>

namespace {

// Bit-reversed form of the polynomial, matching registers that shift right and consume the lowest
// bit first.
constexpr uint32_t kPolynomial = 0xEDB88320u;

// rows[k][i] is the register after byte value i followed by k zero bytes, which lets one step
// combine bytes at different distances from its end.
struct SlicingTable {
  uint32_t rows[16][256];
};

constexpr SlicingTable makeTable() {
  SlicingTable t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // For i = 128 seven shifts bring the bit down to 1 and the eighth yields the polynomial
    // itself, so rows[0][128] is 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
    t.rows[0][i] = crc;
  }
  // Row k is row k - 1 advanced by one zero byte, so the rows must be filled in ascending order
  // and after row 0.
  for (int k = 1; k < 16; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint32_t prev = t.rows[k - 1][i];
      t.rows[k][i] = (prev >> 8) ^ t.rows[0][prev & 0xFFu];
    }
  }
  return t;
}

alignas(64) constexpr SlicingTable kTable = makeTable();
constexpr const uint32_t (&T)[16][256] = kTable.rows;

// Nibble table: the CRC of each 4-bit value.
struct NibbleTable {
  uint32_t v[16];
};
constexpr NibbleTable makeNibbles() {
  NibbleTable t{};
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 4; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
    t.v[i] = crc;
  }
  return t;
}
constexpr NibbleTable kNibbles = makeNibbles();

// Assembling single bytes works at any alignment and on any byte order: 01 02 03 04 gives
// 0x04030201, with the first byte lowest, where the register expects it.
inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint32_t byteStep(uint32_t crc, uint8_t byte) { return (crc >> 8) ^ T[0][(crc ^ byte) & 0xFFu]; }

// Takes and returns the raw, uninverted register; a length of 0 returns it unchanged without
// reading p.
inline uint32_t tail(uint32_t crc, const uint8_t* p, size_t length) {
  while (length--) crc = byteStep(crc, *p++);
  return crc;
}

// Eight bytes: the first word is XOR-ed with the register, rows 7..0 cover bytes 0..7.
inline uint32_t slice8(uint32_t crc, const uint8_t* p) {
  // The register is 32 bits wide, so it affects only the first four bytes; the second word is
  // looked up as it is.
  const uint32_t one = load32le(p) ^ crc;
  const uint32_t two = load32le(p + 4);
  return T[7][one & 0xFF] ^ T[6][(one >> 8) & 0xFF] ^ T[5][(one >> 16) & 0xFF] ^ T[4][one >> 24] ^ T[3][two & 0xFF] ^
         T[2][(two >> 8) & 0xFF] ^ T[1][(two >> 16) & 0xFF] ^ T[0][two >> 24];
}

// Sixteen bytes, rows 15..0 cover bytes 0..15.
inline uint32_t slice16(uint32_t crc, const uint8_t* p) {
  const uint32_t w0 = load32le(p) ^ crc;
  const uint32_t w1 = load32le(p + 4);
  const uint32_t w2 = load32le(p + 8);
  const uint32_t w3 = load32le(p + 12);
  return T[15][w0 & 0xFF] ^ T[14][(w0 >> 8) & 0xFF] ^ T[13][(w0 >> 16) & 0xFF] ^ T[12][w0 >> 24] ^ T[11][w1 & 0xFF] ^
         T[10][(w1 >> 8) & 0xFF] ^ T[9][(w1 >> 16) & 0xFF] ^ T[8][w1 >> 24] ^ T[7][w2 & 0xFF] ^ T[6][(w2 >> 8) & 0xFF] ^
         T[5][(w2 >> 16) & 0xFF] ^ T[4][w2 >> 24] ^ T[3][w3 & 0xFF] ^ T[2][(w3 >> 8) & 0xFF] ^ T[1][(w3 >> 16) & 0xFF] ^
         T[0][w3 >> 24];
}

// Slicing-by-16 over 64-byte steps, then byte by byte.
template <bool kPrefetch>
uint32_t slicing16(const uint8_t* p, size_t length, uint32_t previousCrc, size_t prefetchAhead) {
  // Undoes the final inversion of the previous call so the register continues where it stopped.
  // With length 0 the two inversions cancel and previousCrc comes back.
  uint32_t crc = ~previousCrc;
  // For 100 bytes this runs once and leaves 36 bytes to tail.
  for (; length >= 64; length -= 64, p += 64) {
    if constexpr (kPrefetch) {
      // A hint only: prefetching past the buffer never faults (no pointer arithmetic past it either).
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + prefetchAhead));
    }
    crc = slice16(crc, p);
    crc = slice16(crc, p + 16);
    crc = slice16(crc, p + 32);
    crc = slice16(crc, p + 48);
  }
  return ~tail(crc, p, length);
}

}  // namespace

const uint32_t (&Crc32Lookup)[16][256] = kTable.rows;

// Same calculation as crc32_16bytes, but with the previous CRC as the first argument.
uint32_t crc32(uint32_t previousCrc, const void* data, size_t length) {
  return slicing16<false>(static_cast<const uint8_t*>(data), length, previousCrc, 0);
}

uint32_t crc32_bitwise(const void* data, size_t length, uint32_t previousCrc) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~previousCrc;
  while (length--) {
    crc ^= *p++;
    for (int bit = 0; bit < 8; ++bit) {
      if (crc & 1u) {
        crc = (crc >> 1) ^ kPolynomial;
      } else {
        crc >>= 1;
      }
    }
  }
  return ~crc;
}

uint32_t crc32_halfbyte(const void* data, size_t length, uint32_t previousCrc) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~previousCrc;
  while (length--) {
    // The low half of the byte goes first, because the register consumes low bits first; swapping
    // these two steps would change the result.
    crc = (crc >> 4) ^ kNibbles.v[(crc ^ *p) & 0x0Fu];
    crc = (crc >> 4) ^ kNibbles.v[(crc ^ (*p >> 4)) & 0x0Fu];
    ++p;
  }
  return ~crc;
}

uint32_t crc32_1byte(const void* data, size_t length, uint32_t previousCrc) {
  return ~tail(~previousCrc, static_cast<const uint8_t*>(data), length);
}

uint32_t crc32_1byte_tableless(const void* data, size_t length, uint32_t previousCrc) {
  // Branch-free: each shifted-out bit selects the polynomial through a mask.
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~previousCrc;
  while (length--) {
    crc ^= *p++;
    // 0u - 1u is all ones and keeps the polynomial, while 0u - 0u is zero and drops it.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t crc32_1byte_tableless2(const void* data, size_t length, uint32_t previousCrc) {
  // The byte's contribution is linear in its bits: XOR the CRCs of the set bits.
  constexpr uint32_t kBit[8] = {T[0][1], T[0][2], T[0][4], T[0][8], T[0][16], T[0][32], T[0][64], T[0][128]};
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~previousCrc;
  while (length--) {
    const uint32_t x = (crc ^ *p++) & 0xFFu;
    uint32_t contribution = 0;
    // For x = 5, bits 0 and 2 are set, and T[0][1] ^ T[0][4] equals T[0][5], the entry a table
    // lookup would give.
    for (int bit = 0; bit < 8; ++bit) contribution ^= kBit[bit] & (0u - ((x >> bit) & 1u));
    crc = (crc >> 8) ^ contribution;
  }
  return ~crc;
}

uint32_t crc32_8bytes(const void* data, size_t length, uint32_t previousCrc) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~previousCrc;
  for (; length >= 8; length -= 8, p += 8) crc = slice8(crc, p);
  return ~tail(crc, p, length);
}

// Same steps as crc32_8bytes, unrolled to 32 bytes per round. Up to 31 remaining bytes go one at a
// time, even where another slice8 would fit.
uint32_t crc32_4x8bytes(const void* data, size_t length, uint32_t previousCrc) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~previousCrc;
  for (; length >= 32; length -= 32, p += 32) {
    crc = slice8(crc, p);
    crc = slice8(crc, p + 8);
    crc = slice8(crc, p + 16);
    crc = slice8(crc, p + 24);
  }
  return ~tail(crc, p, length);
}

uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previousCrc) {
  return slicing16<false>(static_cast<const uint8_t*>(data), length, previousCrc, 0);
}

// prefetchAhead is a distance in bytes from the current block; it can affect speed but not the
// result.
uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previousCrc, size_t prefetchAhead) {
  return slicing16<true>(static_cast<const uint8_t*>(data), length, previousCrc, prefetchAhead);
}
