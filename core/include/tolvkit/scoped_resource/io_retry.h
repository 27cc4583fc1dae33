// Retry of transient I/O errors (EIO, raised as exception::IOError).
#pragma once

#include <functional>

#include <tolvkit/path/path.h>

namespace tolvkit {

// Runs `operation`; while it raises IOError it is run again, at most 11 times in
// all, after logging "IOError retry [n], path [<path>]" and sleeping one second
// (tolvkit::sleep). The eleventh IOError reaches the caller; any other error passes
// through at once, without a log line.
void IORetryDecorator(const std::function<void()>& operation, const Path& path);

}  // namespace tolvkit
