/*
 * Sorts chunk types by whether they carry an address and gives each one a printable name.
 */
#include <tolvdedup-engine/util/chunk_type.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

bool has_address(ChunkType type) {
  switch (type) {
    case ChunkType::New:
    case ChunkType::Dup:
    case ChunkType::ShortDup:
    case ChunkType::ShortZero: return true;
    case ChunkType::Zero:
    case ChunkType::Hole: return false;
    default: TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid chunk type[%u]", static_cast<unsigned>(type));
  }
}

const char* chunkTypeName(ChunkType type) {
  static const char* const kNames[] = {"Raw", "New", "Dup", "Zero", "ShortDup", "ShortZero", "Hole"};
  // The table is indexed by the enum's numeric value, so both must keep the same order; a value
  // past the end gives "Unknown".
  const auto index = static_cast<unsigned>(type);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "Unknown";
}

}  // namespace DedupEngine
