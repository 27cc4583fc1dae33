// Key directories are owner-only, also when they existed already.
#pragma once

#include <tolvkit/path/path.h>

namespace DedupEngine {

// mkdirRecursive(base, rel), then mode 0700 on the last directory; returns it.
tolvkit::Path makeKeyDir(const tolvkit::Path& base, const tolvkit::Path& rel);

}  // namespace DedupEngine
