/*
 * Keeps the fingerprints of recently used buckets in memory and finds records in them through a
 * cuckoo hash. CacheIndex has CacheData load buckets, gets back ranges of record ids and enters
 * them in the hash; the hash reads its keys back from CacheData, so a bucket's ids must leave the
 * hash before its table goes. When records or slots run short, CacheData evicts the least recently
 * hit buckets, sparing those the current load asked for. If an insert fails, CacheIndex rebuilds
 * the hash with other functions. FingerPrintLRU is a separate cache that looks up one chunk's
 * fingerprint by address.
 */
#include <tolvdedup-engine/module/cache_index.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/owned_dir.h>
#include <tolvkit/time/tool_timer.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/fingerprint.h>

namespace DedupEngine {

namespace {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

constexpr uint32_t kMinCacheRecords = 737280;
constexpr uint32_t kMinCacheHashNum = 1048576;
constexpr const char* kProfileFlag = "/tmp/tvkflags/cache_index.profile";

// A record id packs the slot into the upper 16 bits and the position within it into the lower 16:
// slot 3, position 5 is 3 * 65536 + 5 = 196613.
uint16_t slotOf(uint32_t recordId) { return static_cast<uint16_t>(recordId >> 16); }
uint16_t positionOf(uint32_t recordId) { return static_cast<uint16_t>(recordId & 0xFFFF); }
uint32_t recordIdOf(uint16_t slot, uint32_t position) { return uint32_t{slot} << 16 | position; }

// Runs a profile timer around a scope when profiling.
class TimerScope {
 public:
  explicit TimerScope(tolvkit::ToolTimer* timer) : timer_(timer) {
    if (timer_) timer_->start();
  }
  ~TimerScope() {
    if (timer_) timer_->end();
  }
  TimerScope(const TimerScope&) = delete;
  TimerScope& operator=(const TimerScope&) = delete;

 private:
  tolvkit::ToolTimer* timer_;
};

}  // namespace

class CacheData::Profile {
 public:
  Profile() {
    loadTimer.setMessage("Load Bucket Index");
    reclaimTimer.setMessage("Reclaim Cache Index");
  }
  // Runs when the cache is destroyed. The labels must follow the numeric order of the load
  // sources, whose values index counts.
  ~Profile() {
    TOLV_LOG_INFO(
        "Cache Index load count: SampleIndex[%llu], SampleIndexNeighbor[%llu], LastHit[%llu], LastVersion[%llu], "
        "LogicLocality[%llu]",
        counts[0], counts[1], counts[2], counts[3], counts[4]);
    TOLV_LOG_INFO("%s", loadTimer.getMessage().c_str());
    TOLV_LOG_INFO("%s", reclaimTimer.getMessage().c_str());
  }

  tolvkit::ToolTimer loadTimer;
  tolvkit::ToolTimer reclaimTimer;
  std::array<unsigned long long, CACHE_SOURCE_COUNT> counts{};
};

CacheData::CacheData(uint32_t maxRecord, uint32_t maxHashNum, bool flag)
    : maxRecord_(maxRecord), maxHashNum_(maxHashNum) {
  // Both minimums apply, and there must be fewer records than hash places, since a cuckoo hash
  // needs free places to move entries into.
  if (maxRecord >= maxHashNum || maxRecord < kMinCacheRecords || maxHashNum < kMinCacheHashNum) {
    TOLV_THROW(DedupException, "invalid max record and hash number[%u][%u]", maxRecord, maxHashNum);
  }
  if (flag) TOLV_THROW(DedupException, "Not supported yet");
  slots_.reserve(MAX_SLOTS);
  // The flag lies in the shared temporary folder: one another user could have made there is no flag.
  if (tolvkit::ownFlagFileExists(tolvkit::Path(kProfileFlag))) {
    profile_ = std::make_unique<Profile>();
    TOLV_LOG_INFO("CacheIndex profiling enabled");
  }
}

CacheData::~CacheData() = default;

const uint8_t* CacheData::getHashKey(uint32_t recordId) const {
  const CacheBucket& bucket = slots_.at(slotOf(recordId));
  const uint16_t position = positionOf(recordId);
  if (position >= bucket.chunkNum) {
    TOLV_THROW(DedupException, "invalid index[%u], chunkNum[%u], llRecNum[%u]", unsigned{position},
               unsigned{bucket.chunkNum}, 0u);
  }
  return bucket.fingerprint(position);
}

CacheHit CacheData::describe(const CacheBucket& bucket, uint32_t recordId) const {
  // The position counts stored records, not chunk numbers; the bucket translates it. Bucket 5 of
  // pool 0 with chunk 3 gives the address 5 * 65536 + 3 = 327683.
  const uint16_t chunk = bucket.chunkIndex(positionOf(recordId));
  CacheHit hit;
  hit.kind = CacheHit::BUCKET_CHUNK;
  hit.address = ChunkAddress(bucket.addrID << 16 | chunk);
  // Needs the sampled list in ascending order.
  hit.sampled = std::binary_search(bucket.table.sampled.begin(), bucket.table.sampled.end(), chunk);
  hit.recordId = recordId;
  return hit;
}

CacheHit CacheData::hitGet(uint32_t recordId) {
  // Before the stamp would overflow, the ages are zeroed and it restarts at 1. Older buckets lose
  // their order among themselves but still rank below new hits.
  if (stamp_ == std::numeric_limits<uint64_t>::max()) {
    for (CacheBucket& bucket : slots_) bucket.age = 0;
    stamp_ = 1;
  } else {
    ++stamp_;
  }
  CacheBucket& bucket = slots_.at(slotOf(recordId));
  bucket.age = stamp_;
  if (positionOf(recordId) >= bucket.chunkNum) {
    TOLV_THROW(DedupException, "invalid index[%u], chunkNum[%u], llRecNum[%u]", unsigned{positionOf(recordId)},
               unsigned{bucket.chunkNum}, 0u);
  }
  return describe(bucket, recordId);
}

// Tests whether the record right after a known one carries the fingerprint, which spares a hash
// lookup on sequential data. Unlike hitGet(), it leaves the age unchanged.
CacheHit CacheData::isNext(uint32_t recordId, uint64_t addrID, const uint8_t* fingerprint) const {
  const CacheBucket& bucket = slots_.at(slotOf(recordId));
  // The slot may have been refilled since the caller obtained the id, so its address is checked
  // first.
  if (bucket.addrID != addrID) return {};
  const auto next = static_cast<uint16_t>(positionOf(recordId) + 1);
  if (next >= bucket.chunkNum || std::memcmp(bucket.fingerprint(next), fingerprint, FINGERPRINT_SIZE) != 0) return {};
  return describe(bucket, recordIdOf(slotOf(recordId), next));
}

// Reads the new buckets first, then makes room, then places them, so a failed read evicts nothing.
// Returns one half-open range of record ids per placed bucket, for the caller to index, and the
// number evicted. Both lists are empty after a successful load.
std::pair<std::vector<CacheData::SlotRange>, uint32_t> CacheData::load(const PoolControl& pool,
                                                                       std::list<CacheInfo>& required,
                                                                       std::list<CacheInfo>& optional,
                                                                       CuckooHash& hash) {
  const size_t requests = required.size() + optional.size();
  if (requests == 0 || requests > MAX_REQUESTS) TOLV_THROW(ex::InvalidArgument, "invalid address list[%zu]", requests);
  // The new generation marks what this load asks for, and eviction skips buckets bearing it. On
  // overflow the old marks are cleared so that none can equal the restarted value.
  if (loadGen_ == std::numeric_limits<uint32_t>::max()) {
    for (CacheBucket& bucket : slots_) bucket.loadGen = 0;
    loadGen_ = 1;
  } else {
    ++loadGen_;
  }

  // Shared by both passes, so an optional bucket that is also required is read once.
  std::set<uint64_t> seen;
  auto [records, buckets] = preLoad(pool, required, false, seen);
  if (!optional.empty()) {
    auto [optionalRecords, optionalBuckets] = preLoad(pool, optional, true, seen);
    records += optionalRecords;
    buckets.splice(buckets.end(), optionalBuckets);
  }

  uint32_t evicted = 0;
  {
    TimerScope timer(profile_ ? &profile_->reclaimTimer : nullptr);
    evicted = reclaim(records, static_cast<uint32_t>(buckets.size()), hash);
  }
  if (freeSlots_.size() < buckets.size()) {
    TOLV_THROW(DedupException, "failed to reclaim available position[%zu][%zu]", freeSlots_.size(), buckets.size());
  }

  std::vector<SlotRange> ranges;
  ranges.reserve(buckets.size());
  for (CacheBucket& bucket : buckets) {
    const uint16_t slot = freeSlots_.front();
    freeSlots_.pop_front();
    if (!loaded_.emplace(bucket.addrID, slot).second) {
      TOLV_THROW(DedupException, "failed to emplace addrID[%llu]", static_cast<unsigned long long>(bucket.addrID));
    }
    used_ += bucket.chunkNum;
    if (!slots_[slot].empty()) TOLV_THROW(DedupException, "position is occupied[%u]", unsigned{slot});
    const uint32_t first = recordIdOf(slot, 0);
    // Slot 2 with 100 chunks gives ids 131072 up to but not including 131172.
    ranges.push_back({first, first + bucket.chunkNum});
    slots_[slot] = std::move(bucket);
  }

  if (slots_.size() > MAX_SLOTS || slots_.size() - freeSlots_.size() != loaded_.size() || used_ > maxRecord_) {
    TOLV_THROW(DedupException, "invalid workflow, cache[%zu], avail[%zu], loaded[%zu], recNum[%u]", slots_.size(),
               freeSlots_.size(), loaded_.size(), used_);
  }
  return {std::move(ranges), evicted};
}

std::pair<uint32_t, std::list<CacheBucket>> CacheData::preLoad(const PoolControl& pool, std::list<CacheInfo>& infos,
                                                               bool ignoreMissing, std::set<uint64_t>& seen) {
  for (auto it = infos.begin(); it != infos.end();) {
    const auto cached = loaded_.find(it->addrID);
    if (cached != loaded_.end()) {
      CacheBucket& bucket = slots_[cached->second];
      // Marked even though nothing is read, or making room for the rest could evict a bucket this
      // load needs.
      bucket.loadGen = loadGen_;
      if (it->touch) bucket.age = stamp_;
      it = infos.erase(it);
    } else if (!seen.insert(it->addrID).second) {
      it = infos.erase(it);
    } else {
      ++it;
    }
  }

  TimerScope timer(profile_ ? &profile_->loadTimer : nullptr);
  uint32_t records = 0;
  std::list<CacheBucket> buckets;
  for (const CacheInfo& info : infos) {
    CacheBucket bucket;
    try {
      bucket.table = reader_.load(pool, static_cast<uint8_t>(info.addrID >> 40), info.addrID & BUCKET_ID_MASK);
    } catch (const ex::DedupEngine::DataNotExist&) {
      // A missing bucket fails the load only if it was required; an optional one is left out.
      if (!ignoreMissing) throw;
      continue;
    } catch (const ex::FileNotExist&) {
      if (!ignoreMissing) throw;
      continue;
    }
    bucket.addrID = info.addrID;
    // Without touch the age is 0, so the bucket is among the first to go until a hit raises it.
    bucket.age = info.touch ? stamp_ : 0;
    bucket.loadGen = loadGen_;
    bucket.chunkNum = bucket.table.count;
    if (profile_) ++profile_->counts.at(static_cast<size_t>(info.source));
    records += bucket.chunkNum;
    buckets.push_back(std::move(bucket));
  }
  infos.clear();
  return {records, std::move(buckets)};
}

uint32_t CacheData::reclaim(uint32_t needRecords, uint32_t needSlots, CuckooHash& hash) {
  uint32_t byRecords = 0;
  if (uint64_t{used_} + needRecords > maxRecord_) {
    const uint64_t over = uint64_t{used_} + needRecords - maxRecord_;
    // Rounded up as if evicted buckets were full, which gives the smallest number that could
    // suffice; an excess of one record asks for one bucket.
    byRecords = static_cast<uint32_t>((over + BUCKET_MAX_CHUNKS - 1) / BUCKET_MAX_CHUNKS);
  }
  uint32_t bySlots = 0;
  if (freeSlots_.size() < needSlots) {
    const uint32_t missing = needSlots - static_cast<uint32_t>(freeSlots_.size());
    const uint32_t room = MAX_SLOTS - static_cast<uint32_t>(slots_.size());
    // With 5 slots needed, 2 free and room for 1 more, 3 are missing: one is added and two must
    // come from eviction.
    const uint32_t added = std::min(missing, room);
    for (uint32_t i = 0; i < added; ++i) {
      // Taken before the new element is appended, when the size equals its index.
      freeSlots_.push_back(static_cast<uint16_t>(slots_.size()));
      slots_.emplace_back();
    }
    bySlots = missing - added;
  }
  uint32_t count = std::max(byRecords, bySlots);
  if (count == 0) return 0;
  for (uint16_t slot : kickSelect(count)) reclaimSlot(slot, hash);
  // Buckets that were not full may free too little. Each further round evicts at least one more,
  // or kickSelect() throws when too few are left to take.
  if (uint64_t{used_} + needRecords > maxRecord_) count += reclaim(needRecords, needSlots, hash);
  return count;
}

std::vector<uint16_t> CacheData::kickSelect(uint32_t count) const {
  std::vector<CacheAge> candidates;
  candidates.reserve(loaded_.size());
  std::vector<uint64_t> addrOfSlot(slots_.size(), 0);
  uint64_t referenceAge = 0;
  uint64_t referenceAddr = 0;
  for (const auto& [addrID, slot] : loaded_) {
    const CacheBucket& bucket = slots_[slot];
    if (bucket.empty()) {
      TOLV_THROW(DedupException, "invalid workflow, loaded[%llu][%u] is empty", static_cast<unsigned long long>(addrID),
                 unsigned{slot});
    }
    // Buckets asked for by the load under way stay.
    if (bucket.loadGen == loadGen_) continue;
    candidates.push_back({bucket.age, bucket.loadGen, slot});
    addrOfSlot[slot] = addrID;
    // Finds the most recently hit candidate, whose address serves as the reference for breaking
    // ties.
    if (referenceAge == 0 || referenceAge < bucket.age) {
      referenceAge = bucket.age;
      referenceAddr = addrID;
    }
  }
  if (candidates.size() < count) {
    TOLV_THROW(DedupException, "failed to select for kick[%u][%zu]", count, candidates.size());
  }
  const auto distance = [&](const CacheAge& c) {
    const uint64_t addr = addrOfSlot[c.slot];
    return addr > referenceAddr ? addr - referenceAddr : referenceAddr - addr;
  };
  // Lowest age goes first, then the oldest load, then the bucket farthest from the reference: with
  // the reference at 100 and equal ages and loads, 300 goes before 90, since 200 exceeds 10.
  const auto evictFirst = [&](const CacheAge& a, const CacheAge& b) {
    if (a.age != b.age) return a.age < b.age;
    if (a.loadGen != b.loadGen) return a.loadGen < b.loadGen;
    return distance(a) > distance(b);
  };
  // A full sort is not needed: the first count entries are the ones to evict, in no set order.
  // count must be at least 1, which reclaim() ensures.
  std::nth_element(candidates.begin(), candidates.begin() + (count - 1), candidates.end(), evictFirst);
  std::vector<uint16_t> slots;
  slots.reserve(count);
  for (uint32_t i = 0; i < count; ++i) slots.push_back(candidates[i].slot);
  return slots;
}

uint64_t CacheData::reclaimSlot(uint16_t slot, CuckooHash& hash) {
  CacheBucket& bucket = slots_.at(slot);
  const auto entry = loaded_.find(bucket.addrID);
  if (entry == loaded_.end()) {
    TOLV_THROW(DedupException, "invalid workflow, addr. ID[%llu] is not loaded",
               static_cast<unsigned long long>(bucket.addrID));
  }
  loaded_.erase(entry);
  // Erased while the table still holds the keys the hash compares.
  for (uint32_t position = 0; position < bucket.chunkNum; ++position) hash.erase(recordIdOf(slot, position));
  used_ -= bucket.chunkNum;
  freeSlots_.push_back(slot);
  const uint64_t addrID = bucket.addrID;
  // Frees the table and leaves the slot empty, as load() demands of a slot it fills.
  bucket = CacheBucket();
  return addrID;
}

std::vector<CacheData::SlotRange> CacheData::getAllSlot() const {
  std::vector<SlotRange> ranges;
  ranges.reserve(loaded_.size());
  for (const auto& [addrID, slot] : loaded_) {
    const CacheBucket& bucket = slots_[slot];
    if (bucket.empty()) {
      TOLV_THROW(DedupException, "invalid workflow, loaded[%llu][%u] is empty", static_cast<unsigned long long>(addrID),
                 unsigned{slot});
    }
    const uint32_t first = recordIdOf(slot, 0);
    ranges.push_back({first, first + bucket.chunkNum});
  }
  return ranges;
}

CacheIndex::CacheIndex(uint32_t maxRecord, uint32_t maxHashNum, bool flag)
    : data_(std::make_shared<CacheData>(maxRecord, maxHashNum, flag)) {
  // Builds the first, empty hash; load() dereferences hash_ and so relies on it.
  rehash(offsets_);
}

CacheIndex::~CacheIndex() = default;

bool CacheIndex::indexRecord(CuckooHash& hash, uint32_t recordId) const {
  // A fingerprint held by two cached buckets stays with the record indexed first.
  if (hash.find(data_->getHashKey(recordId)).first != CuckooHash::NOT_FOUND) return true;
  // False means no place could be found and the hash has to be rebuilt.
  return hash.insert(recordId);
}

std::pair<uint32_t, uint32_t> CacheIndex::load(const PoolControl& pool, std::list<CacheInfo> required,
                                               std::list<CacheInfo> optional) {
  const auto [ranges, evicted] = data_->load(pool, required, optional, *hash_);
  for (const CacheData::SlotRange& range : ranges) {
    for (uint32_t record = range.first; record < range.end; ++record) {
      if (!indexRecord(*hash_, record)) {
        // The rebuild indexes every cached record, the rest of this load included.
        rehash(offsets_);
        return {static_cast<uint32_t>(ranges.size()), evicted};
      }
    }
  }
  return {static_cast<uint32_t>(ranges.size()), evicted};
}

// Builds a fresh hash from the cached records, trying one pair of functions after another until
// the records fit. start is a copy, so it still marks where the search began while offsets_ moves
// on; coming back to it means the search has gone full circle.
void CacheIndex::rehash(std::pair<uint8_t, uint8_t> start) {
  const std::vector<CacheData::SlotRange> ranges = data_->getAllSlot();
  while (true) {
    auto hash = std::make_unique<CuckooHash>(data_, std::vector<uint8_t>{offsets_.first, offsets_.second});
    bool cycle = false;
    for (const CacheData::SlotRange& range : ranges) {
      for (uint32_t record = range.first; record < range.end && !cycle; ++record) cycle = !indexRecord(*hash, record);
      if (cycle) break;
    }
    TOLV_LOG_DEBUG("rehash[%u][%u], blCycle[%d]", unsigned{offsets_.first}, unsigned{offsets_.second}, cycle ? 1 : 0);
    // Advances after a success too, so the next rebuild begins with another pair than the one that
    // has just filled up.
    makeHashFunc(32, offsets_);
    if (!cycle) {
      hash_ = std::move(hash);
      return;
    }
    if (offsets_ == start) TOLV_THROW(DedupException, "failed to rehash cache index");
  }
}

const BucketIndexLoad& FingerPrintLRU::_getFingerPrint(const PoolControl& pool, ChunkAddress address) {
  const uint64_t addrID = address.getAddrID();
  if (BucketIndexLoad* held = cache_.get(addrID)) return *held;
  // A reader per load: the stage asks for a new bucket rarely and keeps no files open.
  BucketIndexRead reader;
  return *cache_.set(addrID, reader.load(pool, address.getPoolID(), address.getBucketID()));
}

const uint8_t* FingerPrintLRU::getFingerPrintChunkHash(const PoolControl& pool, ChunkAddress address) {
  const BucketIndexLoad& table = _getFingerPrint(pool, address);
  // Without the map a chunk number cannot be turned into a position in the table.
  if (table.mapping.empty()) throw std::out_of_range("bucket fingerprints without an extent map");
  const uint16_t position = table.mapping.toCompact(address.getChunkIdx());
  // Fingerprints lie back to back, 32 bytes each: position 3 starts at byte 96. The pointer leads
  // into the cached table, not to a copy, so it lasts only as long as that entry does.
  return reinterpret_cast<const uint8_t*>(table.fingerprints.first.get()) + size_t{32} * position;
}

}  // namespace DedupEngine
