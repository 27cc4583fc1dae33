#include "pool_dir.h"

#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

void forEachPoolDir(const tolvkit::Path& root, const std::function<void(uint8_t, const tolvkit::Path&)>& visit) {
  tolvkit::ScopedDir dir(root);
  while (const char* entry = dir.read()) {
    const std::string name(entry);
    if (!isNumber(name) || name.size() > 3) continue;
    const unsigned long value = std::stoul(name);
    if (value <= 255) visit(static_cast<uint8_t>(value), tolvkit::Path(root).join(name));
  }
}

std::unique_ptr<tolvkit::ScopedDir> openPoolSubDir(const tolvkit::Path& directory) {
  try {
    return std::make_unique<tolvkit::ScopedDir>(directory);
  } catch (const tolvkit::exception::NotDir&) {
    TOLV_LOG_WARN("Invalid file[%s] in Pool", directory.posix_str().c_str());
    return nullptr;
  }
}

}  // namespace DedupEngine
