// The roots that unlink code takes from its callers.
#pragma once

#include <algorithm>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/path/path.h>

namespace DedupEngine {

// InvalidArgument "Invalid unlink path[%s]" for an empty path, a ".." element or a NUL
// byte: such a root could make the unlink read or write outside the repository.
inline void checkUnlinkPath(const tolvkit::Path& path) {
  const std::string text = path.posix_str();
  bool parent = false;
  for (size_t begin = 0; begin <= text.size();) {
    const size_t slash = std::min(text.find('/', begin), text.size());
    parent = parent || text.compare(begin, slash - begin, "..") == 0;
    begin = slash + 1;
  }
  if (text.empty() || parent || text.find('\0') != std::string::npos) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid unlink path[%s]", text.c_str());
  }
}

}  // namespace DedupEngine
