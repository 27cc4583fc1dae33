// The walk shared by the trees of numbered pool or stream directories (reference tables,
// compositions): root/<0-255>/<numbered layering directories>/<entries>.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_dir.h>

namespace DedupEngine {

// Calls `visit` (id, path) for every entry of `root` named by a decimal number up to 255;
// other entries are skipped. Errors of listing the root propagate.
void forEachPoolDir(const tolvkit::Path& root, const std::function<void(uint8_t, const tolvkit::Path&)>& visit);

// The listing of `directory`, or null after logging "Invalid file[%s] in Pool" (warning)
// when it is no directory.
std::unique_ptr<tolvkit::ScopedDir> openPoolSubDir(const tolvkit::Path& directory);

}  // namespace DedupEngine
