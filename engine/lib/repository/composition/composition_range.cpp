/*
 * Cuts the chunk maps of a prepared record down to the part between two chunk-aligned offsets. It
 * seeks once and then reads forward until a map starts at or after `end`, so the reader is left
 * beyond that map. Only the outermost maps can cross a limit, so only they are trimmed.
 */
#include <tolvdedup-engine/repository/composition_range.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/util/chunk_map.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

std::vector<ChunkMapRead> convertOffsetToChunkmap(CompositionRead& reader, uint64_t start, uint64_t end) {
  if (start > end) {
    TOLV_THROW(ex::InvalidArgument, "Invalid offset[%llu][%llu] to convert to chunk map",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  }
  if (start % CHUNK_SIZE != 0 || end % CHUNK_SIZE != 0) {
    TOLV_THROW(ex::InvalidArgument, "Offset not aligned:[%llu][%llu]", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end));
  }
  // An empty range covers nothing, and no map could be cut to it.
  if (start == end) return {};

  ChunkMapRead map = reader.seekMap(start);
  // An empty map means that `start` lies in a hole or beyond the record; the next read tells
  // which.
  if (map.getLength() == 0) map = reader.readMap();
  std::vector<ChunkMapRead> maps;
  for (; map.getLength() != 0 && map.getOffset() < end; map = reader.readMap()) maps.push_back(map);
  if (maps.empty()) return maps;

  const std::vector<ChunkMapRead> head = maps.front().trim(start, end);
  std::vector<ChunkMapRead> tail;
  // With a single map the head trim has already cut both ends, and a second trim would add the map
  // twice.
  if (maps.size() > 1) tail = maps.back().trim(start, end);

  std::vector<ChunkMapRead> result(head);
  if (maps.size() > 1) {
    result.insert(result.end(), maps.begin() + 1, maps.end() - 1);
    result.insert(result.end(), tail.begin(), tail.end());
  }
  return result;
}

}  // namespace DedupEngine
