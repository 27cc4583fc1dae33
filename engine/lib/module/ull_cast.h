// The printf argument form of an unsigned 64-bit value ("%llu"), for the composing stage's messages.
#pragma once

#include <cstdint>

namespace DedupEngine {

inline unsigned long long asULL(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace DedupEngine
