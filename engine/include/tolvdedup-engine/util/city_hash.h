// CityHash64, the seedless 64-bit string hash (version 1.1 of the published
// algorithm). Processes that must derive the same name from the same text (a
// progress record's key, for one) rely on every build computing the identical
// value, so the result is pinned by the published reference vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace DedupEngine {

// Reads the input little-endian whatever the host's byte order.
uint64_t cityHash64(const void* data, size_t length);

inline uint64_t cityHash64(const std::string& text) { return cityHash64(text.data(), text.size()); }

}  // namespace DedupEngine
