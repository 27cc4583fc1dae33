#include <tolvkit/path/same_path.h>

namespace tolvkit {

bool isSamePath(const Path& a, const Path& b) { return a.relative(b).posix_str() == "."; }

}  // namespace tolvkit
