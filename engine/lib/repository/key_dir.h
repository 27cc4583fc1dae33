// Key directories are owner-only, also when they existed already; key files are too.
#pragma once

#include <sys/types.h>

#include <tolvkit/path/path.h>

namespace DedupEngine {

inline constexpr mode_t KEY_FILE_MODE = 0600;

// mkdirRecursive(base, rel), then mode 0700 on the last directory; returns it.
tolvkit::Path makeKeyDir(const tolvkit::Path& base, const tolvkit::Path& rel);

}  // namespace DedupEngine
