// The one layering rule of numbered repository directories: the pool, then one
// directory per 10 bits of the identifier that are still non-zero (largest shift
// outermost), then the identifier in decimal. (1, 2000) -> "1/1/2000",
// (3, 2^20 + 5) -> "3/1/1024/1048581", (0, 5) -> "0/5".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

namespace DedupEngine {

// Decimal layers of an identifier: id >> 10k, ..., id >> 10, id.
std::vector<std::string> get_layers_by_id(uint64_t id);

// Relative layered path of a pool and a 40-bit identifier; InvalidArgument
// "Invalid bucket id[%lld]" above 40 bits.
tolvkit::Path getPoolIDLayerPath(uint8_t pool, uint64_t id);

// The same layers without the pool component.
tolvkit::Path getIDLayerPath(uint64_t id);

}  // namespace DedupEngine
