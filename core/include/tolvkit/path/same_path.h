// Lexical path equality.
#pragma once

#include <tolvkit/path/path.h>

namespace tolvkit {

// True when `a` relative to `b` is "." ("/a/b" and "/a/b/" are the same);
// links and the disk are not consulted.
bool isSamePath(const Path& a, const Path& b);

}  // namespace tolvkit
