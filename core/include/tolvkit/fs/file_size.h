// Size of a path as lstat reports it.
#pragma once

#include <cstdint>

#include <tolvkit/path/path.h>

namespace tolvkit {

// The size in bytes of the path itself; a symbolic link gives its own size.
// Failures raise by errno (a missing path: FileNotExist).
uint64_t getFileSize(const Path& path);

}  // namespace tolvkit
