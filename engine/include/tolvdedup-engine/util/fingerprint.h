// The fingerprint that identifies a chunk's content: the SHA-256 digest of its bytes.
#pragma once

#include <cstddef>

namespace DedupEngine {

// Bytes of one fingerprint, wherever fingerprints are stored, sent or compared.
inline constexpr size_t FINGERPRINT_SIZE = 32;

}  // namespace DedupEngine
