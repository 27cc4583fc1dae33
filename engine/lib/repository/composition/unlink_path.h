// The roots that unlink code takes from its callers.
#pragma once

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

// InvalidArgument "Invalid unlink path[%s]" for an empty path, a ".." element or a NUL
// byte: such a root could make the unlink read or write outside the repository.
inline void checkUnlinkPath(const tolvkit::Path& path) {
  if (!isPlainPath(path.posix_str())) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid unlink path[%s]", path.posix_str().c_str());
  }
}

}  // namespace DedupEngine
