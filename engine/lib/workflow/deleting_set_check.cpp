/*
 * Builds an executor that walks compositions with four threads and raises an exception when a
 * chunk map still points into a bucket or extent of the given sets. For a record address the check
 * reads the record's maps up to the one of length 0 and tests those that are not zero maps.
 */
#include <tolvdedup-engine/workflow/deleting_set_check.h>

#include <algorithm>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/repository/composition_execute.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/stream_set.h>

namespace DedupEngine {

namespace {

constexpr unsigned CHECK_THREADS = 4;

[[noreturn]] void dangling(const ChunkAddress& address, const CompositionRead& reader, const CompAddress& record) {
  TOLV_THROW(tolvkit::exception::DedupEngine::DedupException,
             "Pointing to dangling extent/bucket[%s] compPath[%s], [%u][%llu][%llu]", address.str().c_str(),
             reader.getPath().posix_str().c_str(), unsigned{record.streamId},
             static_cast<unsigned long long>(record.sessionId), static_cast<unsigned long long>(record.offset));
}

// A map may run over several extents of its bucket: each of them is checked.
void checkMap(const ChunkMapRead& map, const BucketSet& buckets, const ExtentSet& extents,
              const CompositionRead& reader, const CompAddress& record) {
  const ChunkAddress start = map.getAddress();
  // A bucket in the set covers all of its chunks, so its extents need no look.
  if (buckets[start.getPoolID()].test(start.getBucketID())) dangling(start, reader, record);
  const uint32_t first = start.getChunkIdx();
  // Inclusive, so a map that ends right at an extent border does not touch the next extent: first
  // 10 with 4 chunks gives last 13.
  const uint32_t last = first + map.getMapNum() - 1;
  for (uint32_t e = first / ExtentSet::CHUNKS_PER_EXTENT; e <= last / ExtentSet::CHUNKS_PER_EXTENT; ++e) {
    if (!extents.test(start.getAddrID(), static_cast<uint16_t>(e))) continue;
    // The error names the map's first chunk within this extent: the map's own start, or the
    // extent's start in later extents.
    const uint32_t chunk = std::max(first, e * ExtentSet::CHUNKS_PER_EXTENT);
    dangling(ChunkAddress(start.getPoolID(), start.getBucketID(), static_cast<uint16_t>(chunk)), reader, record);
  }
}

}  // namespace

std::unique_ptr<CompositionExecute> CompactDeletingSetCheck::GetCompositionExecuteForDelSetCheck(
    const tolvkit::Path& path, const BucketSet& buckets, const ExtentSet& extents, ProgStack* progress, bool remote) {
  // The sets are captured by reference, so they must outlive the returned executor.
  auto check = [&buckets, &extents](CompStore& store, const CompAddress& address) {
    CompositionRead& reader = store.prepare(address);
    for (;;) {
      const ChunkMapRead map = reader.readMap();
      if (map.getLength() == 0) break;
      if (map.isZeroMap()) continue;
      checkMap(map, buckets, extents, reader, address);
    }
  };
  return std::make_unique<CompositionExecute>(path, CHECK_THREADS, remote, check, progress);
}

}  // namespace DedupEngine
