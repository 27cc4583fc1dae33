// Bucket extent removal on real bucket files: which chunks keep their bytes, the rebuilt
// size table and parity, refusals that leave the source in place, where the source goes
// afterwards, and the compaction threshold.
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/checksum/file_checksum.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_compact.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/chunk_size.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using testing::EndsWithText;
using testing::exists;
using tolvkit::testing::raisedMessage;
using Extents = std::bitset<256>;

constexpr uint8_t kPool = 3;
constexpr uint64_t kBucket = 1500;
constexpr uint64_t kKeyId = 0x1122334455667788ULL;
constexpr uint32_t kMode = BUCKET_MODE_REQUIRED | BUCKET_MODE_COMPRESS | BUCKET_MODE_ENCRYPT;

// Chunk i: every seventh one uncompressed (4096 bytes), the others 100 + 37i bytes.
std::string chunkBytes(unsigned index) {
  // A length above BUCKET_CHUNK_SIZE would be refused by the writer. Index 108 gives 100 + 37 *
  // 108 = 4096, so the formula holds up to there, and the largest bucket built here, 70 chunks,
  // stays well below.
  const size_t length = index % 7 == 0 ? BUCKET_CHUNK_SIZE : 100 + 37 * index;
  std::string bytes(length, '\0');
  for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<char>((index * 41 + j * 11) & 0xFF);
  return bytes;
}

// Repeats the test in chunkBytes() and has to change with it, because writeBucket() and
// expectedBucket() both pair the type from here with the length from there.
CompressType chunkType(unsigned index) { return index % 7 == 0 ? CompressType::Uncompressed : CompressType::ZSTD; }

Chunk chunkOf(const std::string& bytes) {
  std::unique_ptr<char[]> buffer(new char[std::max<size_t>(bytes.size(), 1)]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return Chunk(std::move(buffer), bytes.size());
}

// What a rewrite without `removed` must contain: body, parity block and size table.
struct Expected {
  std::string body;
  std::string parity;
  std::string table;
};

// Builds the expectation from the chunk patterns alone, without reading the source bucket. An
// extent is 32 consecutive chunks, so chunk 39 lies in extent 39 / 32 = 1, and the 256 bits of
// Extents span 8192 chunks.
Expected expectedBucket(unsigned count, const Extents& removed) {
  Expected out;
  ParityStore parity;
  SizeStore sizes("bucket");
  for (unsigned i = 0; i < count; ++i) {
    if (removed.test(i / 32)) {
      // A removed chunk keeps an entry of size 0 so that the chunks behind it keep their index. It
      // adds nothing to the body or the parity.
      sizes.add(CompressType::Compacted, 0);
      continue;
    }
    const std::string bytes = chunkBytes(i);
    out.body += bytes;
    // The slot follows the original index, not the place in the shortened body: with extent 0
    // gone, chunk 32 still goes to slot 0 and chunk 39 to slot 7.
    parity.add(static_cast<uint16_t>(i), bytes.data(), bytes.size());
    sizes.add(chunkType(i), static_cast<uint16_t>(bytes.size()));
  }
  const auto [block, length] = parity.flush();
  out.parity.assign(block.get(), length);
  out.table.assign(reinterpret_cast<const char*>(sizes._chunkData()), chunkSizeTableBytes(count));
  return out;
}

class BucketCompactTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(target().posix_str()); }

  // A plain bucket takes full 4096-byte chunks only and ignores the type, hence the constant
  // filler when the compress bit is missing. The file can be read back only after flush(), which
  // writes the header.
  tolvkit::Path writeBucket(const tolvkit::Path& poolDir, unsigned count, uint32_t mode = kMode) {
    BucketFileWrite writer(poolDir, kPool, kBucket, mode, kKeyId);
    for (unsigned i = 0; i < count; ++i) {
      const std::string bytes = (mode & BUCKET_MODE_COMPRESS) != 0 ? chunkBytes(i) : std::string(4096, 'p');
      writer.writeBuf(chunkType(i), chunkOf(bytes));
    }
    writer.flush();
    return writer.getPath();
  }

  tolvkit::Path target() const { return tolvkit::Path(pools_.file("compact/Pool")); }
  tolvkit::Path bin() const { return tolvkit::Path(pools_.file("@data/unlink.bin")); }
  tolvkit::Path targetFile() const { return getBucketFilePath(target(), kPool, kBucket); }

  // Checks the rewritten bucket against the expectation for `count` chunks.
  void expectRewritten(unsigned count, const Extents& removed) {
    const Expected expected = expectedBucket(count, removed);
    const std::string file = tolvkit::testing::readFile(targetFile().posix_str());
    // Opening the bucket already checks the size table against the CRC in the header, so a rewrite
    // that kept the old CRC fails here, before the comparisons.
    const BucketFileRead reader(target(), kPool, kBucket, false);
    EXPECT_EQ(reader.getChunkCount(), count);
    EXPECT_EQ(reader.getMode(), kMode);
    EXPECT_EQ(reader.getKeyId(), kKeyId);
    // The table starts right behind the 64 header bytes, while the body starts at a fixed offset
    // however short the table is.
    EXPECT_EQ(file.substr(64, expected.table.size()), expected.table);
    EXPECT_EQ(file.substr(BUCKET_COMPRESSED_HEADER_SIZE, expected.body.size()), expected.body);
    // Parity follows the body without a gap, so its place moves forward as extents go. With every
    // extent removed both strings are empty, and the file merely has to reach this offset.
    EXPECT_EQ(file.substr(BUCKET_COMPRESSED_HEADER_SIZE + expected.body.size(), expected.parity.size()),
              expected.parity);
    EXPECT_NO_THROW(reader.checkParity());
    EXPECT_TRUE(tolvkit::FileChecksumReader(targetFile()).verify());
  }

  testing::TempPools pools_;
};

// Forty chunks make a full extent 0 (chunks 0 to 31) and a partial extent 1 (32 to 39). Removing
// the first shows that indexes stay as they were while the kept bytes move to the front of the
// body.
TEST_F(BucketCompactTest, RemovedExtentsBecomeCompactedEntriesAndTheRestKeepsItsBytes) {
  const tolvkit::Path source = writeBucket(pools_.repoPool(), 40);
  Extents removed;
  removed.set(0);
  ASSERT_TRUE(bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, removed));
  expectRewritten(40, removed);

  const BucketFileRead reader(target(), kPool, kBucket, false);
  const auto [bytes, chunks] = reader.read(32, 8, false);
  std::string kept;
  for (unsigned i = 32; i < 40; ++i) kept += chunkBytes(i);
  EXPECT_EQ(std::string(bytes.get(), kept.size()), kept);
  // 32 is not a multiple of seven, so this chunk is ZSTD with 100 + 37 * 32 = 1284 bytes.
  EXPECT_EQ(chunks.front(), std::make_pair(CompressType::ZSTD, uint16_t{100 + 37 * 32}));
  EXPECT_EQ(std::next(chunks.begin(), 3)->first, CompressType::Uncompressed);  // chunk 35
  // With allowCompacted false, a removed chunk raises an error instead of coming back as zero
  // bytes.
  EXPECT_THAT(raisedMessage<ex::DedupEngine::DedupException>([&] { reader.read(31, 1, false); }),
              EndsWithText("reading decompacted chunk [31]"));
  // The parity covers chunks 32..39 alone: slots 0..7.
  EXPECT_EQ(expectedBucket(40, removed).parity.size(), kept.size());

  EXPECT_FALSE(exists(source));
  EXPECT_TRUE(exists(bin()));
}

TEST_F(BucketCompactTest, NothingOrEverythingRemoved) {
  const tolvkit::Path source = writeBucket(pools_.repoPool(), 70);
  const std::string original = tolvkit::testing::readFile(source.posix_str());
  ASSERT_TRUE(bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, Extents()));
  // Size table, parity and trailer are derived anew and come out the same.
  EXPECT_EQ(tolvkit::testing::readFile(targetFile().posix_str()), original);
  expectRewritten(70, Extents());

  // The first removal took the source out of its pool, so it is written again. The old target has
  // to go as well, because an existing destination is refused.
  writeBucket(pools_.repoPool(), 70);
  fs::remove(targetFile().posix_str());
  // All 256 bits are set although 70 chunks fill only extents 0 to 2; bits beyond the chunk count
  // have no effect.
  ASSERT_TRUE(bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, Extents().set()));
  expectRewritten(70, Extents().set());
  const Expected none = expectedBucket(70, Extents().set());
  EXPECT_TRUE(none.body.empty());
  EXPECT_TRUE(none.parity.empty());
}

TEST_F(BucketCompactTest, RefusalsKeepTheSource) {
  Extents first;
  first.set(0);
  Extents second;
  second.set(1);
  const tolvkit::Path source = writeBucket(pools_.repoPool(), 40);
  ASSERT_TRUE(bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, first));
  // The rewritten bucket as a source again: extent 0 was cut before and is kept now.
  fs::copy_file(targetFile().posix_str(), source.posix_str());
  fs::remove(targetFile().posix_str());
  // Removing extent 1 means keeping extent 0, whose chunks have no bytes any more, so the copy
  // stops at chunk 0.
  EXPECT_THAT(raisedMessage<ex::DedupEngine::DedupException>(
                  [&] { bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, second); }),
              EndsWithText("reading decompacted chunk [0]"));
  EXPECT_TRUE(exists(source));

  // An existing destination is never overwritten.
  const std::string partial = tolvkit::testing::readFile(targetFile().posix_str());
  // The refused run above left its target file behind, which is why this call meets an existing
  // destination. Such a file has to be removed before the next attempt, as the test does below.
  EXPECT_THROW(bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, first), ex::FileExist);
  EXPECT_EQ(tolvkit::testing::readFile(targetFile().posix_str()), partial);
  EXPECT_TRUE(exists(source));

  fs::remove(source.posix_str());
  fs::remove(targetFile().posix_str());
  const tolvkit::Path plain = writeBucket(pools_.repoPool(), 3, BUCKET_MODE_REQUIRED);
  EXPECT_THAT(raisedMessage<ex::DedupEngine::DedupException>(
                  [&] { bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, first); }),
              EndsWithText("not compressed bucket is not allowed"));
  EXPECT_TRUE(exists(plain));
  EXPECT_FALSE(exists(targetFile()));
}

TEST_F(BucketCompactTest, ACorruptBucketIsSkippedWithNothingWritten) {
  const tolvkit::Path source = writeBucket(pools_.repoPool(), 40);
  std::string bytes = tolvkit::testing::readFile(source.posix_str());
  // Byte 10 of the body belongs to chunk 0, inside the very extent being removed, so damage there
  // stops the rewrite too.
  bytes[BUCKET_COMPRESSED_HEADER_SIZE + 10] ^= 0x5A;
  testing::writeBytes(source, bytes);
  // Starts as true so that the false below can only come from the call, which reports corruption
  // through its result and a log line, not an exception.
  bool result = true;
  const std::string log = testing::captureLog(pools_.file("compact.log"), [&] {
    result = bucketRemoveExtent(pools_.repoPool(), target(), kPool, kBucket, Extents().set(0));
  });
  EXPECT_FALSE(result);
  const std::string skipped = "Compact skipped: corrupted bucket, StreamID: [3], BucketID: [1500], PoolPath: [";
  EXPECT_THAT(log, ::testing::HasSubstr(skipped + pools_.repoPool().posix_str() + "]"));
  EXPECT_FALSE(exists(targetFile()));
  EXPECT_EQ(tolvkit::testing::readFile(source.posix_str()), bytes);
}

TEST_F(BucketCompactTest, TheSourceLeavesThroughItsRepositoryTrashBin) {
  fs::create_directories(pools_.file("@data/@data_unlink/Pool"));
  fs::create_directories(pools_.file("elsewhere/Pool"));
  struct Case {
    tolvkit::Path poolDir;
    bool repositoryPool;
  };
  const std::vector<Case> cases = {
      {pools_.repoPool(), true},
      {pools_.writePool(), true},
      {tolvkit::Path(pools_.file("@data/@data_unlink/Pool/")), true},
      {tolvkit::Path(pools_.file("elsewhere/Pool")), false},
  };
  for (const Case& c : cases) {
    // A bin left by the case before would hide a missing one, and an old target would make the
    // rewrite fail.
    fs::remove_all(bin().posix_str());
    fs::remove(targetFile().posix_str());
    const tolvkit::Path source = writeBucket(c.poolDir, 40);
    ASSERT_TRUE(bucketRemoveExtent(c.poolDir, target(), kPool, kBucket, Extents().set(1))) << c.poolDir.posix_str();
    EXPECT_FALSE(exists(source)) << c.poolDir.posix_str();
    EXPECT_EQ(exists(bin()), c.repositoryPool) << c.poolDir.posix_str();
    expectRewritten(40, Extents().set(1));
  }
}

// The cases follow t, 70 percent of extents * 131072 bytes (32 chunks of 4096), cut to a whole
// number: 8 extents give 734003. Compaction is worth it when half the size exceeds t, or the size
// exceeds t by more than 4 MiB. The half is an integer division, so with 0 extents size 1 gives 0
// and fails, while size 2 gives 1 and passes.
TEST(BucketCompactThreshold, SizeAgainstSeventyPercentOfTheExtentsPlusMargin) {
  struct Case {
    uint8_t extents;
    uint64_t size;
    bool worth;
  };
  const std::vector<Case> cases = {
      {10, 2097152, true},  // half the size exceeds t = 917504, the size not t + 4 MiB
      {8, 1048576, false},  // t = 734003
      {8, 2097152, true},
      {0, 1, false},
      {0, 2, true},
      // t = 23396352: the margin decides below twice t.
      {255, 23396352 + 4194304, false},
      {255, 23396352 + 4194305, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkCompactThreshold(c.extents, c.size), c.worth) << unsigned{c.extents} << " " << c.size;
  }
}

}  // namespace
}  // namespace DedupEngine
