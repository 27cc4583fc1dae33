// Reads bucket metadata (bucket_meta.h): a bucket's information record, its sequence
// id and all or selected extents of its fingerprints.
//
// Reads with a PoolControl find a group in the repository's pool when the stream's
// commit point lies beyond the group's first bucket, else in the write area (where
// the appender put it); fingerprints of committed buckets come from the repository's
// sub-files, of uncommitted ones from the write area's. Reads with a single pool
// path read only there and treat every bucket as committed.
//
// The four most recently used groups stay open (tables mapped read-only). A group once
// opened is not reopened: clear() forgets them. Not thread-safe: one reader per user.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/bucket_meta.h>

namespace DedupEngine {

class PoolControl;

struct BucketInfo {
  uint32_t mode = 0;
  uint64_t sessionId = 0;
  std::vector<uint16_t> sampledIndexes;
  std::vector<uint32_t> blockCrcs;
};

// (total chunks, (first chunk, chunk count) pairs in ascending order).
using LoadRange = std::pair<uint16_t, std::vector<AlignedFile::Range>>;

class BucketMetaRead {
 public:
  static constexpr size_t CACHE_SIZE = 4;

  // `remote` reads through the remote-file layer.
  explicit BucketMetaRead(bool remote);
  ~BucketMetaRead();
  BucketMetaRead(const BucketMetaRead&) = delete;
  BucketMetaRead& operator=(const BucketMetaRead&) = delete;

  // DataNotExist "Missing[%s][%u]" for an empty slot; parse_info's errors.
  BucketInfo loadInfo(const PoolControl& control, uint8_t stream, uint64_t bucketId);
  BucketInfo loadInfo(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId);
  uint64_t loadSeqID(const PoolControl& control, uint8_t stream, uint64_t bucketId);
  uint64_t loadSeqID(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId);
  bool isSeqIDAvailable(const PoolControl& control, uint8_t stream, uint64_t bucketId);
  bool isSeqIDAvailable(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId);
  // All fingerprints, checked against the slot CRC.
  AlignedFile::Records loadFingerPrint(const PoolControl& control, uint8_t stream, uint64_t bucketId);
  AlignedFile::Records loadFingerPrint(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId);
  // The fingerprints of the extents set in `extents` (extent i = chunks 32i..32i+31),
  // in extent order, each block checked against `blockCrcs` (the bucket's
  // BucketInfo::blockCrcs). InvalidArgument "Empty load range[%u][%llu]".
  AlignedFile::Records loadFingerPrint(const PoolControl& control, uint8_t stream, uint64_t bucketId,
                                       const std::vector<uint32_t>& blockCrcs, const std::bitset<256>& extents);
  AlignedFile::Records loadFingerPrint(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId,
                                       const std::vector<uint32_t>& blockCrcs, const std::bitset<256>& extents);

  // Closes every open group.
  void clear();

  BucketMeta& _prepare(const PoolControl& control, uint8_t stream, uint64_t bucketId);
  BucketMeta& _prepare(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId);
  BucketMeta& _initMeta(const tolvkit::Path& infoBase, const tolvkit::Path& fingerprintRepoBase,
                        const tolvkit::Path& fingerprintWriteBase, const GroupID& group);

 private:
  AlignedFile::Records _loadFingerPrint(BucketMeta& meta, bool committed, uint8_t stream, uint64_t bucketId,
                                        const std::vector<uint32_t>& blockCrcs, const std::bitset<256>& extents);

  bool remote_;
  tolvkit::LRUCache<GroupID, std::unique_ptr<BucketMeta>, CACHE_SIZE> cache_;
};

// Opens a group read-only: its ".inf" below infoBase, fingerprint sub-files below the
// two fingerprint bases.
std::unique_ptr<BucketMeta> get_bucket_meta(const tolvkit::Path& infoBase, const tolvkit::Path& fingerprintRepoBase,
                                            const tolvkit::Path& fingerprintWriteBase, const GroupID& group,
                                            bool remote);

// The sub-file into which the bucket after the occupied slots below `bucketId` would
// be written, when that sub-file is partly filled.
std::optional<GroupSegID> getInUseFingerPrintGroupSegID(const tolvkit::Path& pool, uint8_t stream, uint64_t bucketId,
                                                        bool remote);

// An information record. DedupException "Invalid bucket info[%u][%llu]" for none,
// "Invalid data size[%u][%llu]" when its lists overrun it; DataCorrupt "Wrong sampled
// chunk index crc, bucket[%u][%llu]"; header errors name info_log_str.
BucketInfo parse_info(uint8_t stream, uint64_t bucketId, const char* record, size_t length);
// DedupException "No seq id in bucket info." for a 0.x record.
uint64_t get_seq_id(uint8_t stream, uint64_t bucketId, const char* record, size_t length);
bool is_seq_id_avail(uint8_t stream, uint64_t bucketId, const char* record, size_t length);
// The chunk ranges of the set extents of a bucket of `chunkCount` chunks, adjacent
// extents merged. DedupException "invalid workflow" for a set extent past the bucket.
LoadRange get_range_list(const std::bitset<256>& extents, uint16_t chunkCount);

}  // namespace DedupEngine
