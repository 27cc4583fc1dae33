// Test helper: byte strings for the tests of the virtual disk and its request caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvi::testing {

// `length` bytes that differ from one seed to the next and repeat only every 251 bytes.
inline std::string patternBytes(size_t length, int seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((static_cast<size_t>(seed) * 37 + i) % 251);
  return bytes;
}

// The 8 bytes of `value`, least significant first.
inline std::string littleEndian64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

}  // namespace korvi::testing
