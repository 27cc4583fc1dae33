// The file flags that keep a file or folder from being changed by anyone, root included, until
// they are cleared: the user and system immutable flags on macOS (chflags), the one immutable
// attribute on Linux. Stateless; safe from any thread. Not a seam: tests look at the real flag.
#pragma once

#include <string>

namespace Platform {

// Sets the immutable flags of `path` (a path of this system, followed when it is a link) and
// keeps its other flags: 0, or -1 with errno set (a file system without such flags gives
// ENOTTY or EOPNOTSUPP on Linux).
int setImmutable(const std::string& path);

}  // namespace Platform
