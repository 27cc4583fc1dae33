// The random-access image file against the real worker program, started as the client API starts it, and the cloud
// stand-in, on an image past one write buffer, so that rewrites land below its drain point. A program of its own,
// since a full run (the product's 128 MiB buffer) takes about a minute under the sanitizers; the test run starts it
// with KORVI_BENCH_TINY=1 on an 8 MiB image through a 4 MiB buffer, which drains the same way.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <tolvkit/testing/bench_size.h>

#include <tolvdedup-engine/api/ra_dedup_file.h>
#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/rafile/data_range.h>
#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/test_support/backup_task.h>

#include <tolvdedup-engine/testing/real_worker_world.h>

namespace DedupEngine::API {
namespace {

constexpr uint64_t kRaMiB = 1u << 20;
constexpr long long kRaWaitMs = 1000;

// Bytes of image `salt` at [offset, offset + length): the first 128 KiB of every MiB random, the rest zero, so that
// an image beyond one write buffer costs the worker little.
std::string imageBytes(uint64_t offset, uint64_t length, uint64_t salt) {
  std::string out(length, '\0');
  for (uint64_t at = offset; at < offset + length; at += 8) {
    if (at % kRaMiB >= 128 * 1024) {
      at = (at / kRaMiB + 1) * kRaMiB - 8;
      continue;
    }
    uint64_t x = (at / 8 + 1) * 0x9E3779B97F4A7C15ULL ^ salt;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    const uint64_t from = at - offset;
    if (from + 8 <= length) std::memcpy(out.data() + from, &x, 8);
  }
  return out;
}

class RandomAccessRoundTrip : public DedupEngine::testing::RealWorkerWorld {
 protected:
  static void write(RADedupFile& file, uint64_t offset, const std::string& bytes) {
    file.write(offset, bytes.data(), bytes.size(), DataType::DATA);
    bool done = false;
    for (int i = 0; i < 120 && !(done = file.waitWrite(kRaWaitMs)); ++i) {}
    ASSERT_TRUE(done);
  }
  static std::string read(RADedupFile& file, uint64_t offset, uint64_t length) {
    std::string bytes(length, '\x55');
    file.read(offset, bytes.data(), length);
    bool done = false;
    for (int i = 0; i < 120 && !(done = file.waitRead(kRaWaitMs)); ++i) {}
    EXPECT_TRUE(done);
    return bytes;
  }
  static void commit(RADedupFile& file, uint64_t size) {
    file.checkpoint(DedupFile::EndParams{size, false, "", true});
    bool done = false;
    for (int i = 0; i < 600 && !(done = file.waitCheckpoint(kRaWaitMs)); ++i) {}
    ASSERT_TRUE(done);
  }
};

// An image 4 MiB larger than its write buffer is written in 1 MiB pieces, so that the buffer drains the first 4 MiB;
// rewrites below the drain point (held for the final file), across it and above it (still in the write buffer), with
// reads in between, equal a reference kept beside it and are read back from the buffer they belong to. The committed
// image restores byte for byte; its next version, over the first one's blocks and the image's read cache, too.
TEST_F(RandomAccessRoundTrip, RewritesBelowTheDrainPointAndASecondVersionRestoreAsTheReference) {
  const uint64_t buffer = tolvkit::testing::benchSize(RANGE_BUFFER_SIZE, 4 * kRaMiB);
  const uint64_t drainPoint = 4 * kRaMiB;
  const uint64_t size = buffer + drainPoint;
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(account(), "tgt-ra", 60);
  auto stream = startStream(task);
  std::string reference;
  reference.reserve(size);
  std::mt19937_64 random(77);
  const auto rewrite = [&](RADedupFile& file, uint64_t offset, uint64_t length, uint64_t salt) {
    const std::string bytes = imageBytes(offset, length, salt);
    write(file, offset, bytes);
    reference.replace(offset, length, bytes);
  };
  {
    RADedupFile file(stream, DedupFile::BeginParams{tolvkit::Path("a/b/7/disk.img"), "Mac OS", {}, false, 0, ""},
                     tolvkit::ChargeInfo::ByTransferSize, buffer);
    for (uint64_t offset = 0; offset < size; offset += kRaMiB) {
      const std::string bytes = imageBytes(offset, kRaMiB, 1);
      write(file, offset, bytes);
      reference += bytes;
    }
    // Where a rewrite's bytes are read back from tells on which side of the drain point they landed.
    std::set<DataSrcType> sides;
    const auto rewriteAndCheck = [&](uint64_t offset, uint64_t length, uint64_t salt) {
      rewrite(file, offset, length, salt);
      EXPECT_TRUE(read(file, offset, length) == reference.substr(offset, length)) << "rewrite at " << offset;
      DataRangeList expected;
      if (offset < drainPoint) {
        expected.push_back({offset, std::min(offset + length, drainPoint) - offset, DataSrcType::LRUBuffer});
      }
      if (offset + length > drainPoint) {
        const uint64_t from = std::max(offset, drainPoint);
        expected.push_back({from, offset + length - from, DataSrcType::WriteBuffer});
      }
      EXPECT_EQ(file.getLastReadRanges().ranges, expected) << "rewrite at " << offset;
      for (const DataRange& range : expected) sides.insert(range.type);
    };
    rewriteAndCheck(drainPoint - 5000, 9000, 2);
    for (int i = 0; i < 24; ++i) {
      const uint64_t offset = random() % (6 * kRaMiB);
      rewriteAndCheck(offset, 1 + random() % (300 * 1024), 3 + i);
      const uint64_t at = random() % (size - kRaMiB);
      const uint64_t span = 1 + random() % kRaMiB;
      EXPECT_TRUE(read(file, at, span) == reference.substr(at, span)) << "read at " << at << " of " << span;
    }
    EXPECT_EQ(sides, (std::set<DataSrcType>{DataSrcType::LRUBuffer, DataSrcType::WriteBuffer}));
    commit(file, size);
  }
  EXPECT_TRUE(restored("a/b/7/disk.img", size) == reference);

  {
    RADedupFile next(stream,
                     DedupFile::BeginParams{tolvkit::Path("a/b/8/disk.img"), "Mac OS", tolvkit::Path("a/b/7/disk.img"),
                                            false, 0, ""},
                     tolvkit::ChargeInfo::ByTransferSize);
    // Before any rewrite, the next version reads its first version's bytes from the image's read cache and, for what
    // the cache lacks, from the engine's last version.
    EXPECT_TRUE(read(next, 0, kRaMiB) == reference.substr(0, kRaMiB));
    std::set<DataSrcType> sources;
    for (const DataRange& range : next.getLastReadRanges().ranges) sources.insert(range.type);
    EXPECT_EQ(sources.count(DataSrcType::ReadCache), 1u);
    sources.erase(DataSrcType::LastVersion);
    EXPECT_EQ(sources, std::set<DataSrcType>{DataSrcType::ReadCache});
    for (int i = 0; i < 8; ++i) {
      const uint64_t offset = random() % (size - kRaMiB);
      rewrite(next, offset, 1 + random() % kRaMiB, 100 + i);
      const uint64_t at = random() % (size - kRaMiB);
      EXPECT_TRUE(read(next, at, kRaMiB) == reference.substr(at, kRaMiB)) << "read at " << at;
    }
    commit(next, size);
  }
  stream.reset();
  EXPECT_TRUE(restored("a/b/8/disk.img", size) == reference);
}

}  // namespace
}  // namespace DedupEngine::API
