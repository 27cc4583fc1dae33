// The chunk index of buckets.
//
//   BucketIndexWrite: the fingerprints of the bucket a stream is filling, under a
//     cuckoo hash, handing out chunk addresses; its flush appends the bucket's
//     fingerprints and information record (bucket_meta_append.h).
//   BucketIndexRead: loads a written bucket's fingerprints back; for a committed bucket
//     only its referenced extents, with a ChunkIndexMapping between chunk indexes and
//     positions in that compact list.
//
// Each object belongs to one stage thread.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tolvdedup-engine/repository/bucket_meta_read.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/cuckoo_hash.h>

namespace DedupEngine {

class BucketMetaAppend;
class ExtentRefRead;
class PoolControl;

inline constexpr uint32_t BUCKET_MAX_CHUNKS = 8192;

// Up to 8192 fingerprints of one bucket, in chunk order.
class ChunkHashData : public HashData {
 public:
  ChunkHashData();

  // DedupException "slotID out of range[%u][%u]" at or past the count.
  const uint8_t* getHashKey(uint32_t index) const override;
  uint8_t hashKeySize() const override { return 32; }
  uint32_t getMaxHashNum() const override { return 16384; }

  // DedupException "append too many chunks[%u]" past 8192.
  uint16_t append(const uint8_t* fingerprint);
  uint32_t count() const { return count_; }
  const uint8_t* data() const { return records_.get(); }

 private:
  uint32_t count_ = 0;
  std::unique_ptr<uint8_t[]> records_;
};

class ChunkHashStore {
 public:
  explicit ChunkHashStore(bool hashing);

  // Stores the fingerprint as the next record; a repeat gets its own record while the
  // hash keeps pointing at the first. Returns the record index.
  uint16_t append(const uint8_t* fingerprint);
  // DedupException "No cuckoo hash" when hashing is off.
  const CuckooHash& _cuHash() const;
  // Rebuilds the hash trying key-offset pairs from `start`; DedupException "failed to
  // rehash bucket index" when none holds every record.
  void rehash(std::pair<uint8_t, uint8_t> start);

  const ChunkHashData& data() const { return *data_; }

 private:
  std::shared_ptr<ChunkHashData> data_;
  bool hashing_;
  std::pair<uint8_t, uint8_t> hashFunc_{0, 3};
  std::unique_ptr<CuckooHash> hash_;
};

class BucketIndexWrite {
 public:
  // `mode` is the bucket's information flags; the session id comes from `control`.
  BucketIndexWrite(const PoolControl& control, uint8_t pool, uint64_t bucketId, uint64_t sequenceId, uint32_t mode,
                   bool hashing);

  // The address of the new chunk.
  ChunkAddress write(const uint8_t* fingerprint, bool sampled);
  // (found, address of the first record with this fingerprint).
  std::pair<bool, ChunkAddress> isDup(const uint8_t* fingerprint) const;
  // (record previous + 1 holds this fingerprint, its address); no hash lookup.
  std::pair<bool, ChunkAddress> isNext(uint16_t previous, const uint8_t* fingerprint) const;
  bool isFull() const;
  uint16_t getChunkNum() const;
  // Appends fingerprints and information record; returns the chunk count.
  uint16_t flush(const PoolControl& control, BucketMetaAppend& appender);

 private:
  uint8_t pool_;
  uint64_t bucketId_;
  uint32_t mode_;
  uint64_t sessionId_;
  uint64_t sequenceId_;
  ChunkHashStore store_;
  std::vector<uint16_t> sampled_;
};

// Chunk indexes of a bucket <-> positions in the compact list of its kept extents
// (extent = 32 chunks).
class ChunkIndexMapping {
 public:
  // No extents: what an uncommitted bucket's load returns.
  ChunkIndexMapping() = default;
  // DedupException "Invalid workflow, empty extent map" for an empty set.
  explicit ChunkIndexMapping(const std::bitset<256>& extents);

  bool empty() const { return skippedBefore_.empty(); }
  // Rank of a kept extent among the kept ones (0 for others); std::out_of_range past 255.
  uint8_t getCompactIndex(uint32_t extent) const { return compactIndex_.at(extent); }
  // Unkept extents before the k-th kept one; std::out_of_range past the kept ones.
  uint8_t getSkippedBefore(uint32_t rank) const { return skippedBefore_.at(rank); }
  // Compact position of chunk `chunk`; DedupException "Chunk[%u] not in extent map" when
  // its extent is not kept.
  uint16_t toCompact(uint16_t chunk) const;
  // Chunk index of compact position `position`; std::out_of_range past the list.
  uint16_t toChunk(uint16_t position) const;

 private:
  std::bitset<256> extents_;
  std::vector<uint8_t> skippedBefore_;
  std::array<uint8_t, 256> compactIndex_{};
};

struct BucketIndexLoad {
  AlignedFile::Records fingerprints;  // 32 bytes each, compact order
  uint16_t count = 0;
  ChunkIndexMapping mapping;      // empty for an uncommitted bucket
  std::vector<uint16_t> sampled;  // the information record's sampled chunk indexes
};

class BucketIndexRead {
 public:
  BucketIndexRead();
  ~BucketIndexRead();
  BucketIndexRead(const BucketIndexRead&) = delete;
  BucketIndexRead& operator=(const BucketIndexRead&) = delete;

  // A committed bucket: its referenced extents only (DataNotExist "stream ID %u bucket
  // ID %lu is not used or empty" when none); an uncommitted one: all fingerprints.
  BucketIndexLoad load(const PoolControl& control, uint8_t pool, uint64_t bucketId);
  // Forgets open groups and the reference reader.
  void reset();

 private:
  BucketMetaRead meta_;
  std::unique_ptr<ExtentRefRead> refs_;
};

}  // namespace DedupEngine
