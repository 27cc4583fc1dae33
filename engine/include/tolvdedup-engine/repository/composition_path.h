// Where a composition lives below a composition root. All numbers are decimal.
//
// Composition directory: root/stream/L(session)/"<session>.com", where L(v) is the
// non-zero values of v >> 30k ... v >> 20, v >> 10 (largest shift outermost): session 5
// -> root/3/5.com, session 5000 -> root/3/4/5000.com. Sub-file n: that directory /
// L(n) / "c<n>": n = 0 -> .../c0, n = 1500 -> .../1/c1500.
#pragma once

#include <cstdint>

#include <tolvkit/path/path.h>

namespace DedupEngine {

inline constexpr char COM_SUFFIX[] = ".com";

// The composition directory; creates nothing.
tolvkit::Path getCompositionDir(const tolvkit::Path& root, uint8_t stream, uint64_t session);
// The same path after creating the missing directories above it (not the directory
// itself). The root must exist.
tolvkit::Path prepareCompositionDir(const tolvkit::Path& root, uint8_t stream, uint64_t session);
// Sub-file n; creates nothing.
tolvkit::Path getCompositionPath(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t n);
// Sub-file n after creating the composition directory and the layering directories of n.
tolvkit::Path prepareCompositionPath(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t n);

}  // namespace DedupEngine
