#include <tolvdedup-engine/module/previous_version.h>

#include <limits>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

bool holdsMap(const ChunkMapRead& map) { return map.getLength() != 0; }

bool covers(const ChunkMapRead& map, uint64_t offset) {
  return holdsMap(map) && map.getOffset() <= offset && offset < map.getEnd();
}

}  // namespace

PreviousChunkCursor::Answer PreviousChunkCursor::getSrcAddress(uint64_t offset, const CompositionReaderFn& reader) {
  if (!covers(map_, offset)) {
    // A gap before the held map, or a step back: the composition is not read again.
    if (holdsMap(map_) && offset < map_.getEnd()) return {};
    map_ = reader().seekMap(offset);
    if (!holdsMap(map_)) {
      map_ = reader().readMap();
      return {};
    }
  }
  if (map_.isZeroMap()) return {true, true, ChunkAddress()};
  // The index wraps inside the map's bucket; it never carries into the bucket id.
  const uint64_t base = map_.getAddress().value();
  const uint64_t index = (base + map_.getAddressShift(offset)) & 0xFFFF;
  return {true, false, ChunkAddress((base & ~uint64_t{0xFFFF}) | index)};
}

std::optional<uint64_t> PreviousBucketCursor::getSrcAddrID(uint64_t offset, const CompositionReaderFn& reader) {
  if (offset < nextOffset_) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "invalid workflow[%llu][%llu]",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(nextOffset_));
  }
  if (!covers(map_, offset)) {
    map_ = reader().seekMap(offset);
    if (!holdsMap(map_)) {
      const ChunkMapRead next = reader().readMap();
      nextOffset_ = holdsMap(next) ? next.getOffset() : std::numeric_limits<uint64_t>::max();
      return std::nullopt;
    }
  }
  nextOffset_ = map_.getEnd();
  if (map_.isZeroMap()) return std::nullopt;
  return map_.getAddress().getAddrID();
}

}  // namespace DedupEngine
