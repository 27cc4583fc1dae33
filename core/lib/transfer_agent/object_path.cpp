#include "object_path.h"

#include <string>

namespace tolvkit::transfer_detail {

bool isPlainRelativePath(const Path& path) {
  if (path.isAbsPath()) return false;
  const std::string text = path.posix_str();
  for (size_t start = 0; start <= text.size();) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string element = text.substr(start, slash - start);
    if (element == "." || element == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace tolvkit::transfer_detail
