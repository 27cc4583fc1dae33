/*
 * Keeps the segments of a file as a list of chunk maps sorted by offset and tells which maps cover
 * a requested range. Segments must arrive in growing offset order: each one extends the last map
 * or opens a new one, and skipped offsets stay as a hole between two maps. Lookups binary search
 * that list, and a read walks on from the map found until a hole, the end of the request or a
 * spent data budget stops it. Results carry addresses and sizes, not chunk bytes.
 */
#include <tolvdedup-engine/reader/backup_composition_buffer.h>

#include <algorithm>
#include <vector>

#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/segment_info.h>

namespace DedupEngine::reader {

namespace {

namespace dex = tolvkit::exception::DedupEngine;

uint64_t mapEnd(const ChunkMap& map) { return map.getOffset() + uint64_t{map.getLength()} * CHUNK_SIZE; }
bool isZeroMap(const ChunkMap& map) { return map.getType() == ChunkMap::Type::ZeroMap; }

}  // namespace

struct BackupCompositionBuffer::Impl {
  tolvkit::Path root;
  std::vector<ChunkMapWrite> maps;

  // Gives the index of the map that holds off, or of the next map if that one starts before off +
  // len. The empty check has to come first, since size() - 1 would wrap around.
  std::pair<bool, uint64_t> seek(uint64_t off, uint64_t len) const {
    if (maps.empty()) return {false, 0};
    BinarySearchRange search(0, maps.size() - 1, [this](uint64_t i) {
      return OffsetRange{maps[i].getOffset(), mapEnd(maps[i])};
    });
    return search.search(0, maps.size() - 1, off, len);
  }
};

BackupCompositionBuffer::BackupCompositionBuffer(const tolvkit::Path& root) : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
}

BackupCompositionBuffer::~BackupCompositionBuffer() = default;

void BackupCompositionBuffer::pushBack(const SegmentInfo& segment) {
  auto& maps = impl_->maps;
  if (maps.empty()) {
    // The expand calls below work on maps.back(), so the first segment needs a blank map to fill.
    maps.emplace_back();
  } else if (segment.getOffset() < mapEnd(maps.back())) {
    TOLV_THROW(dex::DedupException, "offset should be incremental [%lld], [%lld]",
               static_cast<long long>(mapEnd(maps.back())), static_cast<long long>(segment.getOffset()));
  }
  switch (segment.getType()) {
    case ChunkType::New:
    case ChunkType::Dup:
    case ChunkType::ShortDup:
    case ChunkType::ShortZero: {
      const auto count = static_cast<uint16_t>(segment.getCount());
      if (maps.back().tryExpandMap(segment.getOffset(), segment.getAddress(), count)) return;
      maps.emplace_back(segment.getOffset(), segment.getAddress(), count, 0, false);
      return;
    }
    case ChunkType::Zero:
    case ChunkType::Hole: {
      if (segment.getCount() == 0) return;
      // What the last map can't take comes back as an offset and a count; new maps then take the
      // rest until the count reaches zero.
      auto rest = maps.back().tryExpandZero(segment.getOffset(), segment.getCount());
      while (rest.second > 0) {
        maps.emplace_back();
        rest = maps.back().tryExpandZero(rest.first, rest.second);
      }
      return;
    }
    case ChunkType::Raw: TOLV_THROW(dex::DedupException, "Invalid segment type Raw");
  }
}

std::pair<bool, uint64_t> BackupCompositionBuffer::getFirstOffset(uint64_t off, uint64_t len) const {
  const auto [found, index] = impl_->seek(off, len);
  if (!found) return {false, 0};
  const ChunkMapWrite& map = impl_->maps[index];
  return {true, seekToDataOff(off, {map.getOffset(), mapEnd(map)})};
}

MapReadResult BackupCompositionBuffer::readUntilHole(uint64_t off, uint64_t len, uint32_t maxDataSize) const {
  if (len == 0) TOLV_THROW(dex::DedupException, "len should NOT be zero");
  MapReadResult result;
  const auto [found, index] = impl_->seek(off, len);
  if (!found) {
    result.endOffset = off + len;
    return result;
  }
  const auto& maps = impl_->maps;
  const uint64_t reqEnd = off + len;
  uint64_t cur = seekToDataOff(off, {maps[index].getOffset(), mapEnd(maps[index])});
  uint32_t budget = maxDataSize;
  auto charge = [&budget](const ChunkMapRead& m) {
    if (isZeroMap(m)) return;
    const uint64_t amount = uint64_t{m.getLength()} * CHUNK_SIZE;
    if (amount > budget) {
      TOLV_THROW(dex::DedupException, "impossible: current offset [%llu], dataCanRead[%u], addSize[%llu]",
                 static_cast<unsigned long long>(m.getOffset()), budget, static_cast<unsigned long long>(amount));
    }
    budget -= static_cast<uint32_t>(amount);
  };
  for (uint64_t i = index; i < maps.size(); ++i) {
    // Only the first map may start somewhere other than cur, because cur can lie in its middle. A
    // later map that doesn't start at cur means a hole, or that the piece before it was cut short.
    if (!result.maps.empty() && maps[i].getOffset() != cur) break;
    const ChunkMapRead m = maps[i].convert();
    if (cur > reqEnd) {
      TOLV_THROW(dex::DedupException, "impossible: current offset [%lld] > endOff[%lld]", static_cast<long long>(cur),
                 static_cast<long long>(reqEnd));
    }
    if (cur == reqEnd) break;
    // Zero maps cost no budget, so one that follows directly is still returned when the budget is
    // spent, while a data map ends the read.
    if (!isZeroMap(m) && budget == 0) break;
    uint64_t stop = std::min(mapEnd(m), reqEnd);
    // With a 16 chunk map at 0 and a budget of 8192, stop becomes 8192 and the first 2 chunks are
    // returned; the next map, at 65536 or later, then differs from cur and the loop ends.
    if (!isZeroMap(m)) stop = std::min(stop, cur + budget);
    if (cur == m.getOffset() && stop == mapEnd(m)) {
      charge(m);
      result.maps.push_back(m);
    } else {
      for (const auto& piece : m.trim(cur, stop)) {
        charge(piece);
        result.maps.push_back(piece);
      }
    }
    cur = mapEnd(result.maps.back());
  }
  result.endOffset = cur;
  result.dataSize = maxDataSize - budget;
  return result;
}

}  // namespace DedupEngine::reader
