// The deduplicating stage's in-memory view of the repository: the fingerprint tables of
// up to 1024 whole buckets, chosen because samples, the file's previous version or the
// last hits point at them, under one cuckoo hash of record ids.
//
//   CacheData: the bucket slots, their loading (up to 30 per call) and the choice of
//     the buckets to evict (oldest hit, then oldest load generation, then farthest
//     from the most recently hit candidate); the record store of the hash.
//   CacheIndex: CacheData plus the hash, kept in step with every load and eviction.
//   FingerPrintLRU: the last 16 bucket tables the last-version stage compared against.
//
// A record id is slot << 16 | position of the fingerprint in the slot's loaded table.
// Each object belongs to one stage instance and is used by its one thread at a time;
// nothing here locks. Errors: InvalidArgument for a request list of the wrong size,
// DedupException for broken invariants; reader errors pass through, except that a
// missing optional bucket is skipped. A failure while evicting or indexing leaves the
// cache partly updated and the stage must fail.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <tolvkit/cache/lru_cache.h>

#include <tolvdedup-engine/repository/bucket_index.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/cuckoo_hash.h>

namespace DedupEngine {

class PoolControl;

// Why a bucket is wanted; counted by the profile only.
enum class CacheSource : uint8_t { SampleIndex = 0, SampleIndexNeighbor, LastHit, LastVersion, LogicLocality };
inline constexpr size_t CACHE_SOURCE_COUNT = 5;

struct CacheInfo {
  uint64_t addrID;  // pool << 40 | bucket id
  // Gives a cached bucket, or the one loaded now, the current stamp as its age.
  bool touch;
  CacheSource source;
};

// One cached bucket; addrID 0 and no table in an empty slot.
struct CacheBucket {
  uint64_t addrID = 0;
  uint64_t age = 0;  // stamp of the last hit or touch; 0 = never
  uint32_t loadGen = 0;
  BucketIndexLoad table;
  uint16_t chunkNum = 0;

  bool empty() const { return !table.fingerprints.first; }
  const uint8_t* fingerprint(uint16_t position) const {
    return reinterpret_cast<const uint8_t*>(table.fingerprints.first.get()) + size_t{32} * position;
  }
  // Chunk index in the bucket of loaded position `position`.
  uint16_t chunkIndex(uint16_t position) const {
    return table.mapping.empty() ? position : table.mapping.toChunk(position);
  }
};

struct CacheHit {
  static constexpr uint8_t NONE = 0;
  static constexpr uint8_t BUCKET_CHUNK = 1;

  uint8_t kind = NONE;
  bool sampled = false;
  ChunkAddress address;
  uint32_t recordId = 0;
};

class CacheData : public HashData {
 public:
  static constexpr uint32_t MAX_SLOTS = 1024;
  static constexpr size_t MAX_REQUESTS = 30;

  // The record ids of one newly cached bucket: [first, end).
  struct SlotRange {
    uint32_t first;
    uint32_t end;
  };
  class Profile;

  // DedupException "invalid max record and hash number[%u][%u]" unless maxRecord <
  // maxHashNum, maxRecord >= 737280 and maxHashNum >= 1048576 (the hash also wants a power of two);
  // "Not supported yet" for a true flag. Profiles loads when
  // "/tmp/tvkflags/cache_index.profile" exists as a file of the effective user's in a folder only
  // that user may change (tolvkit::ownFlagFileExists).
  CacheData(uint32_t maxRecord, uint32_t maxHashNum, bool flag);
  // Logs the profile, when there is one.
  ~CacheData() override;

  // DedupException "invalid index[%u], chunkNum[%u], llRecNum[%u]" past the slot's
  // table; std::out_of_range past the slots.
  const uint8_t* getHashKey(uint32_t recordId) const override;
  uint8_t hashKeySize() const override { return 32; }
  uint32_t getMaxHashNum() const override { return maxHashNum_; }

  // Counts a hit on the record: its bucket gets the next stamp as age.
  CacheHit hitGet(uint32_t recordId);
  // Whether the record after `recordId` in bucket `addrID` holds `fingerprint`; kind NONE
  // when not, or when the slot now holds another bucket. Changes no age.
  CacheHit isNext(uint32_t recordId, uint64_t addrID, const uint8_t* fingerprint) const;

  // Loads the requested buckets that are not cached (required first; a missing
  // optional one is skipped), evicting as needed and erasing evicted records from
  // `hash`. Returns the new buckets' ranges and the number evicted. InvalidArgument
  // "invalid address list[%zu]" unless 1 to 30 requests.
  std::pair<std::vector<SlotRange>, uint32_t> load(const PoolControl& pool, std::list<CacheInfo>& required,
                                                   std::list<CacheInfo>& optional, CuckooHash& hash);
  // The ranges of every cached bucket, in addrID order.
  std::vector<SlotRange> getAllSlot() const;
  void resetIO() { reader_.reset(); }

  bool isCached(uint64_t addrID) const { return loaded_.count(addrID) != 0; }
  const CacheBucket& slot(uint16_t slot) const { return slots_.at(slot); }
  const std::map<uint64_t, uint16_t>& loaded() const { return loaded_; }
  size_t slotCount() const { return slots_.size(); }
  size_t freeSlotCount() const { return freeSlots_.size(); }
  uint32_t used() const { return used_; }
  uint32_t loadGen() const { return loadGen_; }
  uint64_t stamp() const { return stamp_; }

 private:
  struct CacheAge {
    uint64_t age;
    uint32_t loadGen;
    uint16_t slot;
  };

  // Drops requests for cached (touching them) and repeated buckets, reads the others.
  std::pair<uint32_t, std::list<CacheBucket>> preLoad(const PoolControl& pool, std::list<CacheInfo>& infos,
                                                      bool ignoreMissing, std::set<uint64_t>& seen);
  uint32_t reclaim(uint32_t needRecords, uint32_t needSlots, CuckooHash& hash);
  uint64_t reclaimSlot(uint16_t slot, CuckooHash& hash);
  std::vector<uint16_t> kickSelect(uint32_t count) const;
  CacheHit describe(const CacheBucket& bucket, uint32_t recordId) const;

  uint32_t maxRecord_;
  uint32_t maxHashNum_;
  uint32_t used_ = 0;
  uint32_t loadGen_ = 0;
  uint64_t stamp_ = 0;
  BucketIndexRead reader_;
  std::vector<CacheBucket> slots_;
  std::list<uint16_t> freeSlots_;
  std::map<uint64_t, uint16_t> loaded_;
  std::unique_ptr<Profile> profile_;
};

class CacheIndex {
 public:
  CacheIndex(uint32_t maxRecord, uint32_t maxHashNum, bool flag);
  ~CacheIndex();

  // CacheData::load, then indexes the new records (a fingerprint already indexed keeps
  // its first record). Returns (buckets newly cached, buckets evicted).
  std::pair<uint32_t, uint32_t> load(const PoolControl& pool, std::list<CacheInfo> required,
                                     std::list<CacheInfo> optional);
  // Rebuilds the hash over every cached record, trying key-offset pairs from `start`;
  // DedupException "failed to rehash cache index" when none holds them all.
  void rehash(std::pair<uint8_t, uint8_t> start);
  // Lets the reader close its files; cached tables stay.
  void resetIO() { data_->resetIO(); }

  // The record id holding `fingerprint`, or CuckooHash::NOT_FOUND.
  uint32_t find(const uint8_t* fingerprint) const {
    const auto [slot, record] = hash_->find(fingerprint);
    return slot == CuckooHash::NOT_FOUND ? CuckooHash::NOT_FOUND : record;
  }
  bool contains(const uint8_t* fingerprint) const { return hash_->find(fingerprint).first != CuckooHash::NOT_FOUND; }
  CacheData& data() { return *data_; }
  const CacheData& data() const { return *data_; }
  const CuckooHash& hash() const { return *hash_; }

 private:
  // False when the hash found no room for a new record.
  bool indexRecord(CuckooHash& hash, uint32_t recordId) const;

  std::shared_ptr<CacheData> data_;
  std::pair<uint8_t, uint8_t> offsets_{0, 3};
  std::unique_ptr<CuckooHash> hash_;
};

// The fingerprint tables of the 16 buckets compared against last, for the stage that
// compares a file with its previous version.
class FingerPrintLRU {
 public:
  static constexpr size_t CAPACITY = 16;

  // The 32-byte fingerprint of the committed chunk at `address`, reading its bucket's
  // table when it is not held. std::out_of_range for a bucket that is not committed,
  // DedupException "Chunk[%u] not in extent map" for a chunk the bucket no longer keeps.
  const uint8_t* getFingerPrintChunkHash(const PoolControl& pool, ChunkAddress address);

 private:
  const BucketIndexLoad& _getFingerPrint(const PoolControl& pool, ChunkAddress address);

  tolvkit::LRUCache<uint64_t, BucketIndexLoad, CAPACITY> cache_;
};

}  // namespace DedupEngine
