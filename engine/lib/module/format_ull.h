// The one cast of a 64-bit count to what the "%llu" log and error formats take.
#pragma once

#include <cstdint>

namespace DedupEngine {

inline unsigned long long asULL(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace DedupEngine
