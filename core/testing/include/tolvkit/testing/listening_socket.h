// A real listening Unix socket at a path, for tests of what tells a live socket's file from a
// dead one's.
#pragma once

#include <string>

namespace tolvkit::testing {

// Binds a close-on-exec Unix stream socket at `path` and listens on it (backlog 1). Returns its
// descriptor, which the caller owns and closes; the path's file stays after the close. A step
// that fails is a test failure (ADD_FAILURE) and gives -1 with nothing left open.
int listenAt(const std::string& path);

}  // namespace tolvkit::testing
