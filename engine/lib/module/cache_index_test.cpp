/*
 * Checks the in-memory fingerprint cache and the LRU of fingerprint tables against bucket files
 * that the tests write themselves. Fingerprints are computed from bucket and chunk numbers, so an
 * expected value can be rebuilt without being stored. The cache tests load buckets by request,
 * then go from fingerprint to record id with find and from record id to address with hitGet, which
 * also moves the ages that eviction weighs. The LRU tests commit buckets by moving their files to
 * the repository pool, and later move those files away to tell held tables from ones read again.
 */
#include <tolvdedup-engine/module/cache_index.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint8_t kCachePool = 2;
constexpr uint32_t kCacheRecords = 737280;
constexpr uint32_t kCacheHashNum = 1048576;

// The bucket takes the low 40 bits and the pool the bits above, so pool 2 with bucket 1 gives
// 0x20000000001. A bucket number of 2^40 or more would run into the pool.
uint64_t addrIdOf(uint64_t bucket) { return uint64_t{kCachePool} << 40 | bucket; }

// A fingerprint per (bucket, chunk), spread like real SHA-256 digests.
std::array<uint8_t, 32> cachedFingerprint(uint64_t bucket, uint32_t chunk) {
  // Both numbers are held as 64-bit values, so the hash covers exactly 16 bytes and no padding.
  const std::array<uint64_t, 2> seed = {bucket, chunk};
  std::array<uint8_t, 32> fp{};
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), sizeof(seed), fp.data());
  return fp;
}

// Uncommitted buckets of `chunks` chunks, chunks 0 and 40 sampled, written through the
// project's own chunk index and metadata writers.
void writeBuckets(const PoolControl& control, uint64_t first, uint64_t last, uint32_t chunks) {
  // One appender collects the metadata of the whole range: each index is flushed into it, and its
  // own flush comes after the last bucket.
  BucketMetaAppend appender(kCachePool, nullptr);
  for (uint64_t bucket = first; bucket <= last; ++bucket) {
    BucketIndexWrite index(control, kCachePool, bucket, 500 + bucket, 1, false);
    for (uint32_t c = 0; c < chunks; ++c) index.write(cachedFingerprint(bucket, c).data(), c == 0 || c == 40);
    index.flush(control, appender);
  }
  appender.flush();
}

CacheInfo request(uint64_t bucket, bool touch = false) { return {addrIdOf(bucket), touch, CacheSource::SampleIndex}; }

class CacheIndexTest : public ::testing::Test {
 protected:
  CacheIndexTest() : control_(pools_.control(kCachePool, 0)) {}

  uint64_t ageOf(uint64_t bucket) const { return slotOf(bucket).age; }
  // For cached buckets only, as the address must be present in loaded(). The reference points into
  // the cache, where a later load may give the slot to another bucket.
  const CacheBucket& slotOf(uint64_t bucket) const {
    return cache_.data().slot(cache_.data().loaded().at(addrIdOf(bucket)));
  }

  testing::TempPools pools_;
  // Built from pools_, so it must stay declared after it.
  PoolControl control_;
  CacheIndex cache_{kCacheRecords, kCacheHashNum, false};
};

TEST(CacheDataTest, LimitsAndFlag) {
  struct Case {
    uint32_t records;
    uint32_t hashNum;
    bool flag;
    const char* refusal;  // null: accepted
  };
  // Each refused case changes one argument of the accepted one. The third shows that as many
  // records as hashes is too many, and the last reaches the flag check with valid limits.
  for (const Case& c : {Case{737280, 1048576, false, nullptr},
                        Case{737279, 1048576, false, "invalid max record and hash number[737279][1048576]"},
                        Case{1048576, 1048576, false, "invalid max record and hash number[1048576][1048576]"},
                        Case{737280, 1048575, false, "invalid max record and hash number[737280][1048575]"},
                        Case{737280, 1048576, true, "Not supported yet"}}) {
    SCOPED_TRACE(c.records);
    const auto make = [&] { CacheData(c.records, c.hashNum, c.flag); };
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(make());
    } else {
      EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(make)), c.refusal);
    }
  }
}

TEST_F(CacheIndexTest, RequestListsOfNoneOrMoreThanThirtyAreRefused) {
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { cache_.load(control_, {}, {}); })),
            "invalid address list[0]");
  // 20 + 11 entries make 31 although they name just two buckets: the limit counts entries, not
  // distinct addresses.
  std::list<CacheInfo> required(20, request(1));
  std::list<CacheInfo> optional(11, request(2));
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { cache_.load(control_, required, optional); })),
            "invalid address list[31]");
  // A refused request does not use up a generation.
  EXPECT_EQ(cache_.data().loadGen(), 0u);
}

TEST_F(CacheIndexTest, LoadedRecordsAreFoundHitAndFollowed) {
  writeBuckets(control_, 1, 2, 100);
  // The same bucket in both lists is read once.
  EXPECT_EQ(cache_.load(control_, {request(1), request(1)}, {request(1)}), std::make_pair(1u, 0u));
  EXPECT_EQ(cache_.data().used(), 100u);
  EXPECT_FALSE(cache_.contains(cachedFingerprint(2, 5).data()));
  EXPECT_EQ(cache_.find(cachedFingerprint(2, 5).data()), CuckooHash::NOT_FOUND);

  // find yields a record id; hitGet turns it into an address and counts as a hit, so the first one
  // sets the bucket's age to 1.
  const uint32_t record = cache_.find(cachedFingerprint(1, 40).data());
  ASSERT_NE(record, CuckooHash::NOT_FOUND);
  const CacheHit hit = cache_.data().hitGet(record);
  EXPECT_EQ(hit.kind, CacheHit::BUCKET_CHUNK);
  EXPECT_EQ(hit.address, ChunkAddress(kCachePool, 1, 40));
  EXPECT_TRUE(hit.sampled);
  EXPECT_EQ(ageOf(1), 1u);

  // isNext answers just for the record right after the given one in the same bucket: 41 follows
  // 40, while 42, or 41 asked for under bucket 2, gives NONE.
  const CacheHit next = cache_.data().isNext(record, addrIdOf(1), cachedFingerprint(1, 41).data());
  EXPECT_EQ(next.kind, CacheHit::BUCKET_CHUNK);
  EXPECT_EQ(next.address, ChunkAddress(kCachePool, 1, 41));
  EXPECT_FALSE(next.sampled);
  EXPECT_EQ(next.recordId, record + 1);
  EXPECT_EQ(cache_.data().isNext(record, addrIdOf(1), cachedFingerprint(1, 42).data()).kind, CacheHit::NONE);
  EXPECT_EQ(cache_.data().isNext(record, addrIdOf(2), cachedFingerprint(1, 41).data()).kind, CacheHit::NONE);
  // Chunk 99 is the last of 100, so nothing follows it and the bucket does not wrap round to chunk
  // 0.
  const uint32_t last = cache_.find(cachedFingerprint(1, 99).data());
  EXPECT_EQ(cache_.data().isNext(last, addrIdOf(1), cachedFingerprint(1, 0).data()).kind, CacheHit::NONE);
  // The single hitGet advanced the stamp; the isNext calls did not.
  EXPECT_EQ(cache_.data().stamp(), 1u);

  // Asking again for a cached bucket reads nothing; only a touch renews its age.
  cache_.data().hitGet(cache_.find(cachedFingerprint(1, 3).data()));
  EXPECT_EQ(cache_.load(control_, {request(1, false)}, {}), std::make_pair(0u, 0u));
  EXPECT_EQ(ageOf(1), 2u);
  cache_.data().hitGet(record);
  slotOf(1);
  EXPECT_EQ(cache_.load(control_, {request(2, false)}, {request(1, true)}), std::make_pair(1u, 0u));
  EXPECT_EQ(ageOf(1), 3u);
  // A newly loaded bucket has age 0 until it is hit, and its slot carries the generation of the
  // load that brought it in.
  EXPECT_EQ(ageOf(2), 0u);
  EXPECT_EQ(slotOf(2).loadGen, cache_.data().loadGen());
}

TEST_F(CacheIndexTest, AMissingOptionalBucketIsSkippedAndAMissingRequiredOneFails) {
  writeBuckets(control_, 1, 1, 10);
  // Bucket 7 was never written. As an optional entry it is passed over without stopping bucket 1,
  // which stands after it in the list.
  EXPECT_EQ(cache_.load(control_, {}, {request(7), request(1)}), std::make_pair(1u, 0u));
  EXPECT_EQ(cache_.load(control_, {}, {request(7)}), std::make_pair(0u, 0u));
  EXPECT_ANY_THROW(cache_.load(control_, {request(7)}, {}));
  EXPECT_FALSE(cache_.data().isCached(addrIdOf(7)));
  // The failed load above must leave buckets from earlier loads in place.
  EXPECT_TRUE(cache_.contains(cachedFingerprint(1, 9).data()));
}

TEST_F(CacheIndexTest, AFullCacheEvictsOneBucketByAgeGenerationAndDistance) {
  constexpr uint64_t kBuckets = CacheData::MAX_SLOTS;
  // One bucket more than there are slots, with two chunks in each, so that slots run out before
  // records do.
  writeBuckets(control_, 1, kBuckets + 1, 2);
  // Generation 1 holds buckets 1..30, generation 2 buckets 31..60, and so on.
  for (uint64_t first = 1; first <= kBuckets; first += 30) {
    std::list<CacheInfo> batch;
    // A list of 30 is still accepted where 31 is refused. The second bound cuts the last batch
    // short if the slot count is no multiple of 30.
    for (uint64_t b = first; b < first + 30 && b <= kBuckets; ++b) batch.push_back(request(b));
    EXPECT_EQ(cache_.load(control_, batch, {}).second, 0u);
  }
  EXPECT_EQ(cache_.data().slotCount(), kBuckets);
  EXPECT_EQ(cache_.data().freeSlotCount(), 0u);

  // Bucket 1 was hit: it is the youngest and the reference. Among the oldest generation's
  // unhit buckets, 30 lies farthest from it.
  const uint32_t hitRecord = cache_.find(cachedFingerprint(1, 1).data());
  cache_.data().hitGet(hitRecord);
  // The slot and the record id are read before the load, because afterwards bucket 30 can no
  // longer be looked up.
  const uint16_t freedSlot = cache_.data().loaded().at(addrIdOf(30));
  const uint32_t followed = cache_.find(cachedFingerprint(30, 0).data());

  EXPECT_EQ(cache_.load(control_, {request(kBuckets + 1)}, {}), std::make_pair(1u, 1u));
  EXPECT_FALSE(cache_.data().isCached(addrIdOf(30)));
  EXPECT_FALSE(cache_.contains(cachedFingerprint(30, 0).data()));
  EXPECT_EQ(cache_.data().loaded().at(addrIdOf(kBuckets + 1)), freedSlot);
  EXPECT_EQ(cache_.data().loaded().size(), kBuckets);
  // Measured from bucket 1, bucket 30 is 29 away and bucket 29 is 28 away, so 30 goes first.
  // Bucket 31 is 30 away but belongs to generation 2, so it stays.
  for (uint64_t kept : {uint64_t{1}, uint64_t{2}, uint64_t{29}, uint64_t{31}}) {
    EXPECT_TRUE(cache_.contains(cachedFingerprint(kept, 1).data())) << kept;
  }
  EXPECT_TRUE(cache_.contains(cachedFingerprint(kBuckets + 1, 1).data()));
  // The slot now holds another bucket: following the old record answers nothing.
  EXPECT_EQ(cache_.data().isNext(followed, addrIdOf(30), cachedFingerprint(30, 1).data()).kind, CacheHit::NONE);
}

TEST_F(CacheIndexTest, ARehashKeepsEveryCachedRecord) {
  writeBuckets(control_, 1, 3, 300);
  cache_.load(control_, {request(1), request(2), request(3)}, {});
  cache_.rehash({0, 3});
  for (uint64_t bucket = 1; bucket <= 3; ++bucket) {
    for (uint32_t chunk : {0u, 150u, 299u}) {
      // Looked up again after the rehash, then checked by address, so a fingerprint that led to
      // another chunk's record would fail too.
      const uint32_t record = cache_.find(cachedFingerprint(bucket, chunk).data());
      ASSERT_NE(record, CuckooHash::NOT_FOUND);
      EXPECT_EQ(cache_.data().hitGet(record).address, ChunkAddress(kCachePool, bucket, chunk));
    }
  }
}

class FingerPrintLRUTest : public ::testing::Test {
 protected:
  // The first bucket of a group of its own.
  static constexpr uint64_t kFirst = 1024;

  // Committed buckets kFirst..kFirst+count-1 of 64 chunks whose second extent alone is
  // referenced.
  void commitBuckets(uint64_t count) {
    writeBuckets(pools_.control(kCachePool, kFirst), kFirst, kFirst + count - 1, 64);
    std::map<ExtentAddress, int64_t> deltas;
    for (uint64_t bucket = kFirst; bucket < kFirst + count; ++bucket) {
      // Extent 1 gives chunks 32 to 63 a place in the extent map. Extent 0 gets no reference,
      // which is why chunk 5 is refused further down.
      deltas[makeExtentAddress(kCachePool, bucket, 1)] = 1;
    }
    ExtentRefTableWrite(tolvkit::Path(), GroupID(kCachePool, kFirst))
        .addCountAndFlush(deltas, pools_.writePool(), false);
    // The move acts as the commit and takes the whole directory of pool 2. A rename cannot replace
    // a directory that has content, so call this once per test.
    std::filesystem::rename(pools_.writePool().posix_str() + "/2", pools_.repoPool().posix_str() + "/2");
  }

  std::string fingerprintAt(const PoolControl& control, uint64_t bucket, uint16_t chunk) {
    // Copies the 32 bytes at once, so the result does not depend on how long the LRU keeps the
    // table.
    return std::string(
        reinterpret_cast<const char*>(lru_.getFingerPrintChunkHash(control, ChunkAddress(kCachePool, bucket, chunk))),
        32);
  }
  static std::string expected(uint64_t bucket, uint16_t chunk) {
    const auto fp = cachedFingerprint(bucket, chunk);
    return std::string(reinterpret_cast<const char*>(fp.data()), 32);
  }

  testing::TempPools pools_;
  FingerPrintLRU lru_;
};

TEST_F(FingerPrintLRUTest, KeepsTheSixteenMostRecentTables) {
  commitBuckets(17);
  const PoolControl control = pools_.control(kCachePool, kFirst + 17);
  const std::string groups = pools_.repoPool().posix_str() + "/2";
  const std::string away = pools_.file("away");
  for (uint64_t b = kFirst; b < kFirst + 16; ++b) EXPECT_EQ(fingerprintAt(control, b, 33), expected(b, 33));

  // Held tables are answered without the files; asking renews them, so kFirst + 1 is now
  // the least recent.
  std::filesystem::rename(groups, away);
  EXPECT_EQ(fingerprintAt(control, kFirst, 63), expected(kFirst, 63));
  EXPECT_EQ(fingerprintAt(control, kFirst + 5, 32), expected(kFirst + 5, 32));
  std::filesystem::rename(away, groups);

  // The seventeenth table has to be read, so the files are back in place for it. It pushes out
  // kFirst + 1, since kFirst was renewed above.
  EXPECT_EQ(fingerprintAt(control, kFirst + 16, 40), expected(kFirst + 16, 40));
  std::filesystem::rename(groups, away);
  // With the files gone a dropped table cannot be read again, so the throw shows the eviction.
  // kFirst + 2 is now the least recent one held, and the failed request must not cost it its
  // place.
  EXPECT_ANY_THROW(fingerprintAt(control, kFirst + 1, 33));
  EXPECT_EQ(fingerprintAt(control, kFirst + 2, 33), expected(kFirst + 2, 33));
  std::filesystem::rename(away, groups);
}

TEST_F(FingerPrintLRUTest, RefusesChunksWithoutAStoredPlace) {
  commitBuckets(1);
  const PoolControl committed = pools_.control(kCachePool, kFirst + 1);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { fingerprintAt(committed, kFirst, 5); })),
            "Chunk[5] not in extent map");
  // The bucket seen before its commit has no extent map to place chunks by.
  writeBuckets(committed, kFirst + 1, kFirst + 1, 64);
  FingerPrintLRU uncommitted;
  EXPECT_THROW(uncommitted.getFingerPrintChunkHash(committed, ChunkAddress(kCachePool, kFirst + 1, 33)),
               std::out_of_range);
}

}  // namespace
}  // namespace DedupEngine
