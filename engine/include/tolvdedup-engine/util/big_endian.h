// Big-endian loads and stores: every multi-byte integer in engine files and
// records is big-endian. Works at any alignment.
#pragma once

#include <cstdint>

namespace DedupEngine::be {

inline uint16_t load16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

inline uint32_t load32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

inline uint64_t load64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint64_t{load32(b)} << 32 | load32(b + 4);
}

inline void store16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

inline void store32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

inline void store64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  store32(b, static_cast<uint32_t>(v >> 32));
  store32(b + 4, static_cast<uint32_t>(v));
}

}  // namespace DedupEngine::be
