// How long the path of a Unix-domain socket may be on every system the programs run on.
#pragma once

#include <cstddef>

namespace tolvkit::platform {

// The longest socket path, without its terminating zero: the smallest system's address field
// (104 bytes) holds it and the zero.
inline constexpr size_t kMaxSocketPathBytes = 103;

}  // namespace tolvkit::platform
