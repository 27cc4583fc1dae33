/*
 * Holds the fingerprints of one bucket in memory while it is written, and loads them back later.
 * On the write side a fingerprint becomes the next fixed-size record in an append-only array; the
 * optional cuckoo hash is given record numbers and shares that array with the store. Flushing
 * hands the array, its count and the sampled indexes to a BucketMetaAppend. On the read side the
 * commit id decides the form: a bucket below it is loaded as its referenced extents, with a
 * mapping between packed positions and chunk indexes, while a later one is loaded whole.
 */
#include <tolvdedup-engine/repository/bucket_index.h>

#include <cstring>

#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/fingerprint.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

// ---- ChunkHashData ----

ChunkHashData::ChunkHashData() : records_(std::make_unique<uint8_t[]>(size_t{BUCKET_MAX_CHUNKS} * FINGERPRINT_SIZE)) {}

const uint8_t* ChunkHashData::getHashKey(uint32_t index) const {
  if (index >= count_) TOLV_THROW(ex::DedupEngine::DedupException, "slotID out of range[%u][%u]", index, count_);
  return records_.get() + size_t{index} * FINGERPRINT_SIZE;
}

uint16_t ChunkHashData::append(const uint8_t* fingerprint) {
  // The buffer is allocated once for BUCKET_MAX_CHUNKS records, so this check keeps the copy
  // inside it.
  if (count_ >= BUCKET_MAX_CHUNKS) TOLV_THROW(ex::DedupEngine::DedupException, "append too many chunks[%u]", count_);
  std::memcpy(records_.get() + size_t{count_} * FINGERPRINT_SIZE, fingerprint, FINGERPRINT_SIZE);
  return static_cast<uint16_t>(count_++);
}

// ---- ChunkHashStore ----

ChunkHashStore::ChunkHashStore(bool hashing) : data_(std::make_shared<ChunkHashData>()), hashing_(hashing) {
  // The table must exist before the first append searches it. With no records yet this build
  // cannot fail, so the start pair plays no part.
  if (hashing_) rehash({0, 3});
}

uint16_t ChunkHashStore::append(const uint8_t* fingerprint) {
  const uint16_t index = data_->append(fingerprint);
  // The record is stored first because the hash is given only its index. A repeated fingerprint is
  // not inserted, so lookups keep returning its first record. A failed insert needs no retry, as
  // the rebuild covers the new record too.
  if (hashing_ && hash_->find(fingerprint).first == CuckooHash::NOT_FOUND && !hash_->insert(index)) {
    rehash(hashFunc_);
  }
  return index;
}

const CuckooHash& ChunkHashStore::_cuHash() const {
  if (!hash_) TOLV_THROW(ex::DedupEngine::DedupException, "No cuckoo hash");
  return *hash_;
}

// Builds a new table from the stored records and installs it only once they all fit. start is a
// copy, so it stays put while hashFunc_ advances; meeting it again after a failure ends the
// search.
void ChunkHashStore::rehash(std::pair<uint8_t, uint8_t> start) {
  for (;;) {
    auto hash = std::make_unique<CuckooHash>(data_, std::vector<uint8_t>{hashFunc_.first, hashFunc_.second});
    bool failed = false;
    for (uint32_t index = 0; index < data_->count(); ++index) {
      if (hash->find(data_->getHashKey(index)).first != CuckooHash::NOT_FOUND) continue;
      if (!hash->insert(index)) {
        failed = true;
        break;
      }
    }
    makeHashFunc(FINGERPRINT_SIZE, hashFunc_);
    if (!failed) {
      hash_ = std::move(hash);
      return;
    }
    if (hashFunc_ == start) TOLV_THROW(ex::DedupEngine::DedupException, "failed to rehash bucket index");
  }
}

// ---- BucketIndexWrite ----

BucketIndexWrite::BucketIndexWrite(const PoolControl& control, uint8_t pool, uint64_t bucketId, uint64_t sequenceId,
                                   uint32_t mode, bool hashing)
    : pool_(pool),
      bucketId_(bucketId),
      mode_(mode),
      sessionId_(control.getSessionId()),
      sequenceId_(sequenceId),
      store_(hashing) {}

ChunkAddress BucketIndexWrite::write(const uint8_t* fingerprint, bool sampled) {
  const uint16_t index = store_.append(fingerprint);
  if (sampled) sampled_.push_back(index);
  return ChunkAddress(pool_, bucketId_, index);
}

// Needs a store built with hashing on; otherwise _cuHash() throws.
std::pair<bool, ChunkAddress> BucketIndexWrite::isDup(const uint8_t* fingerprint) const {
  const auto [slot, record] = store_._cuHash().find(fingerprint);
  if (slot == CuckooHash::NOT_FOUND) return {false, ChunkAddress()};
  return {true, ChunkAddress(pool_, bucketId_, static_cast<uint16_t>(record))};
}

std::pair<bool, ChunkAddress> BucketIndexWrite::isNext(uint16_t previous, const uint8_t* fingerprint) const {
  const auto next = static_cast<uint16_t>(previous + 1);
  const ChunkHashData& data = store_.data();
  if (next < data.count() && std::memcmp(data.getHashKey(next), fingerprint, FINGERPRINT_SIZE) == 0) {
    return {true, ChunkAddress(pool_, bucketId_, next)};
  }
  return {false, ChunkAddress()};
}

bool BucketIndexWrite::isFull() const { return store_.data().count() == BUCKET_MAX_CHUNKS; }

uint16_t BucketIndexWrite::getChunkNum() const { return static_cast<uint16_t>(store_.data().count()); }

// Sampled indexes were collected in write order and so rise strictly, which bucket_info_append
// insists on. That list is given away, while the records stay in the store.
uint16_t BucketIndexWrite::flush(const PoolControl& control, BucketMetaAppend& appender) {
  const uint16_t count = getChunkNum();
  appender.append(control, bucketId_, mode_, sessionId_, sequenceId_, count,
                  reinterpret_cast<const char*>(store_.data().data()), std::move(sampled_));
  sampled_.clear();
  return count;
}

// ---- ChunkIndexMapping ----

ChunkIndexMapping::ChunkIndexMapping(const std::bitset<256>& extents) : extents_(extents) {
  if (extents.none()) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid workflow, empty extent map");
  uint8_t skipped = 0;
  uint8_t rank = 0;
  // Extents {1, 3} give compactIndex_[1] = 0, compactIndex_[3] = 1 and skippedBefore_ = {1, 2}. At
  // least one bit is set, so a stored skip count is at most 255 and fits uint8_t.
  for (uint32_t extent = 0; extent < 256; ++extent) {
    if (!extents.test(extent)) {
      ++skipped;
      continue;
    }
    compactIndex_[extent] = rank++;
    skippedBefore_.push_back(skipped);
  }
}

// With extents {1, 3}, chunk 100 is offset 4 in extent 3, whose rank is 1, so its position is 1 *
// 32 + 4 = 36.
uint16_t ChunkIndexMapping::toCompact(uint16_t chunk) const {
  const uint32_t extent = chunk / CHUNKS_PER_EXTENT;
  if (extent >= 256 || !extents_.test(extent)) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Chunk[%u] not in extent map", chunk);
  }
  return static_cast<uint16_t>(compactIndex_[extent] * CHUNKS_PER_EXTENT + chunk % CHUNKS_PER_EXTENT);
}

// Position 36 has rank 1 with two extents skipped before it, giving chunk (1 + 2) * 32 + 4 = 100.
// at() throws std::out_of_range for a position beyond the last mapped extent.
uint16_t ChunkIndexMapping::toChunk(uint16_t position) const {
  const uint32_t rank = position / CHUNKS_PER_EXTENT;
  return static_cast<uint16_t>((rank + skippedBefore_.at(rank)) * CHUNKS_PER_EXTENT + position % CHUNKS_PER_EXTENT);
}

// ---- BucketIndexRead ----

BucketIndexRead::BucketIndexRead() : meta_(false) {}

BucketIndexRead::~BucketIndexRead() = default;

BucketIndexLoad BucketIndexRead::load(const PoolControl& control, uint8_t pool, uint64_t bucketId) {
  if (!refs_) refs_ = std::make_unique<ExtentRefRead>(control.getPoolPath());
  BucketIndexLoad result;
  if (bucketId < control.getCommitId(pool)) {
    const std::bitset<256> extents = refs_->getBucketExtentSet(uint64_t{pool} << 40 | bucketId);
    if (extents.none()) {
      TOLV_THROW(ex::DedupEngine::DataNotExist, "stream ID %u bucket ID %lu is not used or empty", pool,
                 static_cast<unsigned long>(bucketId));
    }
    BucketInfo info = meta_.loadInfo(control, pool, bucketId);
    result.fingerprints = meta_.loadFingerPrint(control, pool, bucketId, info.blockCrcs, extents);
    result.mapping = ChunkIndexMapping(extents);
    // These remain original chunk indexes, even where their extent was not loaded;
    // mapping.toCompact() translates the ones that were.
    result.sampled = std::move(info.sampledIndexes);
  } else {
    BucketInfo info = meta_.loadInfo(control, pool, bucketId);
    result.fingerprints = meta_.loadFingerPrint(control, pool, bucketId);
    result.sampled = std::move(info.sampledIndexes);
  }
  result.count = result.fingerprints.second;
  return result;
}

// load() keeps refs_ between calls, so dropping it is what makes the next load start with a new
// reader.
void BucketIndexRead::reset() {
  meta_.clear();
  refs_.reset();
}

}  // namespace DedupEngine
