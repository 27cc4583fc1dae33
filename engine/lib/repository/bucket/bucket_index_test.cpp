// korvi-build: own-unit (its using-directive for the engine would make gtest's namespace ambiguous in the files batched
// after it)
#include <tolvdedup-engine/repository/bucket_index.h>

#include <filesystem>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace {

using namespace DedupEngine;
using DedupEngine::testing::EndsWithText;
using DedupEngine::testing::fingerprintOf;
using DedupEngine::testing::fingerprintsOf;
using DedupEngine::testing::TempPools;
using tolvkit::testing::raisedMessage;
namespace dex = tolvkit::exception::DedupEngine;

// The commit test renames the directory "/2" and expects "stream ID 2" in a message, so both
// depend on this value.
constexpr uint8_t kPool = 2;

TEST(BucketIndexWrite, HoldsAtMost8192Chunks) {
  TempPools pools;
  BucketIndexWrite index(pools.control(kPool, 0), kPool, 7, 1, 0, true);
  // A fixed seed gives the same fingerprints, and so the same inserts, on every run.
  std::mt19937_64 random(42);
  std::vector<std::array<uint8_t, 32>> fps(8192);
  for (auto& fp : fps) {
    for (auto& byte : fp) byte = static_cast<uint8_t>(random());
  }
  for (uint32_t i = 0; i < 8192; ++i) {
    EXPECT_FALSE(index.isFull());
    EXPECT_EQ(index.write(fps[i].data(), false), ChunkAddress(kPool, 7, static_cast<uint16_t>(i)));
  }
  EXPECT_TRUE(index.isFull());
  EXPECT_EQ(index.getChunkNum(), 8192);
  // Every record is found through the hash, rebuilt as often as inserts needed.
  for (uint32_t i = 0; i < 8192; ++i) {
    const auto [found, address] = index.isDup(fps[i].data());
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(address.getChunkIdx(), i);
  }
  // This fingerprint is already stored, yet the write still fails: the record is appended, and the
  // limit checked, before the hash is consulted.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { index.write(fps[0].data(), false); }),
              EndsWithText("append too many chunks[8192]"));
}

TEST(BucketIndexWrite, RepeatsGetTheirOwnRecordsAndTheHashKeepsTheFirst) {
  TempPools pools;
  BucketIndexWrite index(pools.control(kPool, 0), kPool, 7, 1, 0, true);
  const auto fp = fingerprintOf(7, 1);
  const auto other = fingerprintOf(7, 2);
  EXPECT_EQ(index.write(fp.data(), false).getChunkIdx(), 0);
  EXPECT_EQ(index.write(fp.data(), false).getChunkIdx(), 1);
  // Record 1 holds the same bytes, but append() found record 0 in the hash and inserted nothing.
  EXPECT_EQ(index.isDup(fp.data()), (std::pair<bool, ChunkAddress>{true, ChunkAddress(kPool, 7, 0)}));
  EXPECT_FALSE(index.isDup(other.data()).first);
  EXPECT_EQ(index.isNext(0, fp.data()), (std::pair<bool, ChunkAddress>{true, ChunkAddress(kPool, 7, 1)}));
  EXPECT_FALSE(index.isNext(1, fp.data()).first);  // no record after the last
  EXPECT_FALSE(index.isNext(0, other.data()).first);

  // Without a hash isNext() still works, because it compares records directly, while isDup() has
  // nothing to search.
  BucketIndexWrite plain(pools.control(kPool, 0), kPool, 8, 1, 0, false);
  plain.write(fp.data(), false);
  EXPECT_TRUE(plain.isNext(0xFFFF, fp.data()).first);  // previous + 1 wraps to 0
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { plain.isDup(fp.data()); }), EndsWithText("No cuckoo hash"));

  ChunkHashData data;
  // In an empty store even index 0 fails the range check, since 0 >= 0.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { data.getHashKey(0); }),
              EndsWithText("slotID out of range[0][0]"));
}

TEST(ChunkIndexMapping, TranslatesBothWays) {
  std::bitset<256> extents;
  // The gaps before and between the extents make rank and extent number differ for both of them.
  extents.set(1).set(3);
  const ChunkIndexMapping mapping(extents);
  EXPECT_EQ(mapping.getSkippedBefore(0), 1);
  EXPECT_EQ(mapping.getSkippedBefore(1), 2);
  EXPECT_EQ(mapping.getCompactIndex(1), 0);
  EXPECT_EQ(mapping.getCompactIndex(3), 1);
  EXPECT_EQ(mapping.toCompact(100), 36);
  // Position 5 lies in rank 0 with one extent skipped: (0 + 1) * 32 + 5 = 37.
  EXPECT_EQ(mapping.toChunk(5), 37);
  EXPECT_EQ(mapping.toChunk(36), 100);
  // Two extents of 32 chunks give 64 packed positions, so the loop covers the whole range.
  for (uint16_t position = 0; position < 64; ++position)
    EXPECT_EQ(mapping.toCompact(mapping.toChunk(position)), position);
  // Chunk 64 is the first of extent 2, which is not in the map.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { mapping.toCompact(64); }),
              EndsWithText("Chunk[64] not in extent map"));
  // Position 64 would be rank 2, but skippedBefore_ has entries for ranks 0 and 1 only.
  EXPECT_THROW(mapping.toChunk(64), std::out_of_range);
  EXPECT_THROW(mapping.getCompactIndex(256), std::out_of_range);
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { ChunkIndexMapping(std::bitset<256>()); }),
              EndsWithText("Invalid workflow, empty extent map"));
  EXPECT_TRUE(ChunkIndexMapping().empty());
}

// The helpers prepare the two inputs that load() combines for a committed bucket: the stored
// metadata and the extent counts that say which parts are in use.
class BucketIndexReadTest : public ::testing::Test {
 protected:
  // Bucket `bucket` of 100 chunks written through the chunk index; chunks 0, 40, 99 sampled.
  void writeBucket(const PoolControl& control, uint64_t bucket) {
    BucketMetaAppend appender(kPool, nullptr);
    // The sequence id depends on the bucket, 905 for bucket 5, so a test can tell whose value came
    // back. Mode 1 avoids the bit that bucket_info_append rejects.
    BucketIndexWrite index(control, kPool, bucket, 900 + bucket, 1, true);
    for (uint32_t c = 0; c < 100; ++c) {
      const auto fp = fingerprintOf(bucket, c);
      index.write(fp.data(), c == 0 || c == 40 || c == 99);
    }
    // This only passes the bucket to the appender. The header checksums, which a later opening for
    // append compares, are written by the appender's own flush below.
    EXPECT_EQ(index.flush(control, appender), 100);
    appender.flush();
  }

  void reference(const tolvkit::Path& pool, uint64_t bucket, std::initializer_list<uint16_t> extents) {
    std::map<ExtentAddress, int64_t> deltas;
    for (uint16_t e : extents) deltas[makeExtentAddress(kPool, bucket, e)] = 1;
    ExtentRefTableWrite(tolvkit::Path(), GroupID(kPool, bucket)).addCountAndFlush(deltas, pool, false);
  }

  TempPools pools_;
};

TEST_F(BucketIndexReadTest, AnUncommittedBucketLoadsWhole) {
  // With commit id 0 no bucket counts as committed, so load() never asks for the extent table,
  // which this test does not create.
  const PoolControl control = pools_.control(kPool, 0);
  writeBucket(control, 5);
  BucketIndexRead reader;
  const BucketIndexLoad load = reader.load(control, kPool, 5);
  EXPECT_EQ(load.count, 100);
  // 100 fingerprints of 32 bytes make 3200 bytes.
  EXPECT_EQ(std::string(load.fingerprints.first.get(), 3200), fingerprintsOf(5, 100));
  EXPECT_TRUE(load.mapping.empty());
  EXPECT_EQ(load.sampled, (std::vector<uint16_t>{0, 40, 99}));
  BucketMetaRead meta(false);
  EXPECT_EQ(meta.loadSeqID(control, kPool, 5), 905u);
  EXPECT_EQ(meta.loadInfo(control, kPool, 5).sessionId, control.getSessionId());
}

TEST_F(BucketIndexReadTest, ACommittedBucketLoadsItsReferencedExtentsOnly) {
  // Both buckets must be at or above the commit id, since the appender refuses lower ones.
  writeBucket(pools_.control(kPool, 3072), 3072);
  // A second appender opens the group file that the first one left, so this also exercises the
  // checksum comparison in _prepare().
  writeBucket(pools_.control(kPool, 3072), 3073);
  reference(pools_.writePool(), 3072, {1, 3});
  // Commit: group files and table into the repository.
  std::filesystem::rename(pools_.writePool().posix_str() + "/2", pools_.repoPool().posix_str() + "/2");
  // Commit id 3074 puts both buckets below it, which switches load() to the path that consults the
  // extent table.
  const PoolControl control = pools_.control(kPool, 3074);

  BucketIndexRead reader;
  const BucketIndexLoad load = reader.load(control, kPool, 3072);
  // The bucket ends at chunk 99, so extent 1 supplies chunks 32 to 63 and extent 3 only 96 to 99:
  // 32 + 4 = 36.
  EXPECT_EQ(load.count, 36);
  EXPECT_FALSE(load.mapping.empty());
  for (uint16_t position = 0; position < load.count; ++position) {
    const auto expected = fingerprintOf(3072, load.mapping.toChunk(position));
    EXPECT_EQ(std::string(load.fingerprints.first.get() + 32 * position, 32),
              std::string(reinterpret_cast<const char*>(expected.data()), 32))
        << position;
  }
  // Chunk 99 is offset 3 in extent 3, so it lands at 32 + 3 = 35, the last loaded position.
  EXPECT_EQ(load.mapping.toCompact(99), 35);
  // The list is neither filtered nor renumbered: chunk 0 appears although extent 0 was not loaded.
  EXPECT_EQ(load.sampled, (std::vector<uint16_t>{0, 40, 99}));

  EXPECT_THAT(raisedMessage<dex::DataNotExist>([&] { reader.load(control, kPool, 3073); }),
              EndsWithText("stream ID 2 bucket ID 3073 is not used or empty"));
  // A reset drops the cached table: a later reference is seen.
  reference(pools_.repoPool(), 3073, {0});
  EXPECT_THROW(reader.load(control, kPool, 3073), dex::DataNotExist);
  reader.reset();
  // Only extent 0 is referenced, so 32 of the 100 chunks are loaded.
  EXPECT_EQ(reader.load(control, kPool, 3073).count, 32);
}

}  // namespace
