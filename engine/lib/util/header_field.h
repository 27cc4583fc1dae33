// Big-endian format fields of a 64-byte engine file header, through the header's own
// range-checked get and set.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/index_header.h>

namespace DedupEngine::header_field {

inline uint32_t get32(const IndexHeader& header, size_t offset) { return be::load32(header.get(offset)); }
inline uint64_t get64(const IndexHeader& header, size_t offset) { return be::load64(header.get(offset)); }

inline void set32(IndexHeader& header, size_t offset, uint32_t value) {
  char bytes[4];
  be::store32(bytes, value);
  header.set(offset, bytes, sizeof(bytes));
}

inline void set64(IndexHeader& header, size_t offset, uint64_t value) {
  char bytes[8];
  be::store64(bytes, value);
  header.set(offset, bytes, sizeof(bytes));
}

// Sets or clears bit 0 of the 32-bit field at `offset`, keeping its other bits.
inline void setBit0(IndexHeader& header, size_t offset, bool on) {
  const uint32_t word = get32(header, offset);
  set32(header, offset, on ? (word | 1u) : (word & ~1u));
}

}  // namespace DedupEngine::header_field
