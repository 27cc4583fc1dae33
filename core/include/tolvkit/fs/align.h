// 4096-byte alignment arithmetic, the I/O unit of the libraries.
#pragma once

#include <cstdint>

namespace tolvkit {

inline constexpr uint64_t ALIGN_UNIT = 4096;

constexpr bool is_aligned(uint64_t x) { return (x & (ALIGN_UNIT - 1)) == 0; }
// Rounded down to a multiple of 4096.
constexpr uint64_t lalign(uint64_t x) { return x & ~(ALIGN_UNIT - 1); }
// Rounded up to a multiple of 4096 (wraps to 0 within 4095 of 2^64).
constexpr uint64_t ralign(uint64_t x) { return (x + ALIGN_UNIT - 1) & ~(ALIGN_UNIT - 1); }

}  // namespace tolvkit
