// The value an unsigned 64-bit id or sequence field holds while it is unset.
#pragma once

#include <cstdint>
#include <limits>

namespace tolvkit {

inline constexpr uint64_t UNSET_ID = std::numeric_limits<uint64_t>::max();

}  // namespace tolvkit
