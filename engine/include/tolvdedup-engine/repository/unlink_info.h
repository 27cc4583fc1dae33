// One composition record to punch out or unlink, with the file path it belonged to.
#pragma once

#include <cstdint>

#include <tolvkit/path/path.h>

namespace DedupEngine {

struct UnlinkInfo {
  tolvkit::Path path;
  uint8_t streamId = 0;
  int64_t sessionId = 0;
  int64_t offset = 0;
};

}  // namespace DedupEngine
