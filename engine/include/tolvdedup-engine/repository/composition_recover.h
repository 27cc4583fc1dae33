// Repair of one composition record's chunk maps from its redundancy trailer.
#pragma once

#include <cstdint>
#include <utility>

#include <tolvkit/path/path.h>

namespace DedupEngine {

// Checks the chunk-map bytes of the record at `headOffset` against its trailer and writes
// the rebuilt bytes back in place (synced): returns (logical offset, length) of the bytes
// written, or (0, 0) when the maps were intact and nothing was written.
// NotSupportOlderVersion "Older format not support[%s][%u]" for a major-0 composition,
// "Older format not support[%s]" for a record without trailer; DataCorrupt from the
// trailer when the damage is beyond repair (nothing is written then). InvalidArgument
// "Invalid unlink path[%s]" for an empty root, one with a ".." element or a NUL byte.
std::pair<uint64_t, uint32_t> recoverComposition(const tolvkit::Path& root, uint8_t stream, uint64_t session,
                                                 uint64_t headOffset);

}  // namespace DedupEngine
