#pragma once

namespace DedupEngine {

// Kind of one completed write, as the worker's write records carry it; only DATA takes space on
// the volume.
enum class DataType : int { DATA = 0, ZERO = 1, HOLE = 2 };

}  // namespace DedupEngine
