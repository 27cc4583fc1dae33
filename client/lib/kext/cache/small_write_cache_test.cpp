#include <korvi-daemon/kext/cache/small_write_cache.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <korvi-daemon/testing/disk_bytes.h>
#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using korvi::testing::littleEndian64;
using korvi::testing::patternBytes;

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t kDisk = 1 << 20;

class SmallWriteCacheTest : public ::testing::Test {
 protected:
  std::string index() const { return dir_.file("small_write_index"); }
  std::string data() const { return dir_.file("small_write_data"); }
  std::unique_ptr<SmallWriteCache> makeCache(uint64_t limit = uint64_t{1} << 30) {
    auto cache = std::make_unique<SmallWriteCache>(index(), data());
    cache->setDiskSize(kDisk);
    cache->setMaxUsage(limit);
    EXPECT_EQ(cache->initDataFile(), 0);
    return cache;
  }
  // The data file's bytes at [offset, offset + length), read apart from the cache.
  std::string dataAt(uint64_t offset, uint64_t length) const {
    return tolvkit::testing::readFile(data()).substr(offset, length);
  }

  tolvkit::testing::TempDir dir_;
  korvi::testing::LogCapture log_;
};

TEST_F(SmallWriteCacheTest, WritesAreStoredAsSortedRunsThatNeitherOverlapNorTouch) {
  struct Case {
    const char* name;
    uint64_t limit;
    Runs writes;
    Runs runs;
    uint64_t usage;
  };
  const uint64_t gib = uint64_t{1} << 30;
  const std::vector<Case> cases = {
      {"three in any order join", gib, {{8192, 4096}, {0, 4096}, {4096, 4096}}, {{0, 12288}}, 12288},
      {"an overlap counts once", gib, {{0, 4096}, {2048, 4096}}, {{0, 6144}}, 6144},
      {"a write inside a run leaves it", gib, {{0, 0x4000}, {4096, 4096}}, {{0, 0x4000}}, 0x4000},
      {"16 KiB is small", gib, {{0, 0x4000}}, {{0, 0x4000}}, 0x4000},
      {"one byte more is not", gib, {{0, 0x4001}}, {}, 0},
      {"touching runs join", gib, {{0, 4096}, {4096, 4096}}, {{0, 8192}}, 8192},
      {"a gap keeps them apart", gib, {{0, 4096}, {6000, 4096}}, {{0, 4096}, {6000, 4096}}, 8192},
      {"one byte under the limit still stores",
       4097,
       {{0, 4096}, {100000, 0x4000}},
       {{0, 4096}, {100000, 0x4000}},
       4096 + 0x4000},
      {"at the limit nothing more is stored", 4096, {{0, 4096}, {100000, 0x4000}}, {{0, 4096}}, 4096},
      {"a same-offset write joins", gib, {{8192, 100}, {8192, 4096}, {0, 10}}, {{0, 10}, {8192, 4096}}, 4106},
      {"one write bridges three runs", gib, {{0, 100}, {200, 100}, {400, 100}, {50, 400}}, {{0, 500}}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = makeCache(c.limit);
    int seed = 0;
    for (const auto& [offset, length] : c.writes) {
      const std::string bytes = patternBytes(length, ++seed);
      ASSERT_EQ(cache->write(offset, length, bytes.data()), 0);
    }
    EXPECT_EQ(cache->getIntervals(), c.runs);
    EXPECT_EQ(cache->getStat().usage, c.usage);
    EXPECT_EQ(cache->getStat().write_stat.total_count, static_cast<int32_t>(c.writes.size()));
  }
}

TEST_F(SmallWriteCacheTest, EveryWriteReachesTheStoredBytesItCovers) {
  auto cache = makeCache();
  const std::string small = patternBytes(0x4000, 1);
  ASSERT_EQ(cache->write(0, small.size(), small.data()), 0);
  EXPECT_EQ(cache->getStat().write_stat.hit_count, 1);

  // Too long to be stored, but written through into the run it covers.
  const std::string large = patternBytes(0x4001, 2);
  ASSERT_EQ(cache->write(4096, large.size(), large.data()), 0);
  EXPECT_EQ(cache->getIntervals(), (Runs{{0, 0x4000}}));
  EXPECT_EQ(cache->getStat().write_stat.hit_count, 2);
  EXPECT_EQ(cache->getStat().write_stat.hit_length, 0x4000u + 0x4000 - 4096);
  EXPECT_EQ(cache->getStat().write_stat.total_length, 0x4000u + 0x4001);
  cache->closeDataFile();
  EXPECT_EQ(dataAt(0, 4096), small.substr(0, 4096));
  EXPECT_EQ(dataAt(4096, 0x4000 - 4096), large.substr(0, 0x4000 - 4096));
  // Bytes outside every run are not kept.
  EXPECT_EQ(dataAt(0x4000, 1), std::string(1, '\0'));
}

TEST_F(SmallWriteCacheTest, ReadsHitOnlyInsideOneRunAndAnswerToItsEnd) {
  auto cache = makeCache();
  const std::string bytes = patternBytes(12288, 3);
  ASSERT_EQ(cache->write(0, 4096, bytes.data()), 0);
  ASSERT_EQ(cache->write(4096, 8192, bytes.data() + 4096), 0);
  std::vector<char> buf(0x200000);
  uint64_t read_length = 0;
  ASSERT_EQ(cache->readRange(1024, 512, buf.size(), read_length, buf.data()), 1);
  EXPECT_EQ(read_length, 11264u);
  EXPECT_EQ(std::string(buf.data(), read_length), bytes.substr(1024));
  ASSERT_EQ(cache->readRange(0, 8192, 8192, read_length, buf.data()), 1);
  EXPECT_EQ(read_length, 8192u);
  EXPECT_EQ(cache->getStat().read_stat.hit_length, 512u + 8192);

  auto gap = makeCache();
  ASSERT_EQ(gap->write(0, 4096, bytes.data()), 0);
  ASSERT_EQ(gap->write(6000, 4096, bytes.data()), 0);
  read_length = 5;
  EXPECT_EQ(gap->readRange(0, 8192, buf.size(), read_length, buf.data()), 0);
  EXPECT_EQ(read_length, 5u);
  EXPECT_EQ(gap->getStat().read_stat.total_count, 1);
  EXPECT_EQ(gap->getStat().read_stat.hit_count, 0);
}

TEST_F(SmallWriteCacheTest, TheDataFileIsASparseImageOfTheDisk) {
  auto cache = std::make_unique<SmallWriteCache>(index(), data());
  const uint64_t disk = uint64_t{64} << 30;
  cache->setDiskSize(disk);
  ASSERT_EQ(cache->initDataFile(), 0);
  struct stat status {};
  ASSERT_EQ(::stat(data().c_str(), &status), 0);
  EXPECT_EQ(static_cast<uint64_t>(status.st_size), disk);
  EXPECT_LT(static_cast<uint64_t>(status.st_blocks) * 512, uint64_t{1} << 20);
  const std::string bytes = patternBytes(4096, 4);
  ASSERT_EQ(cache->write(disk - 4096, 4096, bytes.data()), 0);
  ASSERT_EQ(cache->flushIndexFile(), 0);
  cache.reset();

  SmallWriteCache reopened(index(), data());
  ASSERT_EQ(reopened.openIndexFile(), 0);
  ASSERT_EQ(reopened.openDataFile(), 0);
  EXPECT_EQ(reopened.getDiskSize(), disk);
  EXPECT_EQ(reopened.getStat().usage, 4096u);
  std::vector<char> buf(4096);
  uint64_t read_length = 0;
  ASSERT_EQ(reopened.readRange(disk - 4096, 4096, buf.size(), read_length, buf.data()), 1);
  EXPECT_EQ(std::string(buf.data(), read_length), bytes);
}

TEST_F(SmallWriteCacheTest, AnIndexLoadsInFileOrderAndRefusesAPartRecord) {
  tolvkit::testing::writeFile(index(), littleEndian64(0) + littleEndian64(4096) + littleEndian64(8192) +
                                           littleEndian64(512) + littleEndian64(1ull << 40) + littleEndian64(7));
  SmallWriteCache cache(index(), data());
  ASSERT_EQ(cache.openIndexFile(), 0);
  EXPECT_EQ(cache.getIntervals(), (Runs{{0, 4096}, {8192, 512}, {1ull << 40, 7}}));
  EXPECT_EQ(cache.getStat().usage, 4096u + 512 + 7);
  EXPECT_EQ(cache.toString(), "SmallWriteCache\nLimit: 1073741824\nrecord count: 3\n");
  EXPECT_EQ(cache.toDetailString(), "SmallWriteCache\n0 4096\n8192 512\n1099511627776 7\n");

  tolvkit::testing::writeFile(index(), littleEndian64(0) + littleEndian64(4096) + "12345678");
  EXPECT_EQ(cache.openIndexFile(), -1);
  EXPECT_EQ(cache.getIntervals(), (Runs{{0, 4096}}));
  EXPECT_TRUE(log_.contains("openIndexFile: last section size not match\n"));

  SmallWriteCache missing(dir_.file("none"), data());
  EXPECT_EQ(missing.openIndexFile(), -1);
  EXPECT_TRUE(log_.contains("openIndexFile: fopen failed, 2\n"));
  EXPECT_EQ(missing.openDataFile(), -1);
  EXPECT_TRUE(log_.contains("openDataFile: stat failed\n"));
  EXPECT_EQ(missing.update(0, 1, "x"), 0);
  EXPECT_EQ(missing.check(dir_.file("no-image")), 0);
}

TEST_F(SmallWriteCacheTest, AFailedWriteThroughFailsTheCall) {
  // Without a data file a stored run cannot take its bytes.
  SmallWriteCache cache(index(), data());
  const std::string bytes = patternBytes(512, 5);
  EXPECT_EQ(cache.write(4096, 512, bytes.data()), -1);
  EXPECT_TRUE(log_.contains("fseek to 4096 failed"));
  EXPECT_EQ(cache.write(0, 1, nullptr), -1);
  EXPECT_TRUE(log_.contains("Get write for cache but buffer is null, please check usage"));
}

}  // namespace

namespace {

// Random writes against a model that keeps which disk bytes are stored and the disk's latest bytes:
// the runs are the model's maximal stored stretches, reads hit exactly inside one, and both the
// answered bytes and the index file follow.
TEST_F(SmallWriteCacheTest, RandomWritesFollowAModelOfStoredBytes) {
  constexpr uint64_t kModelDisk = 1 << 16;
  std::mt19937 random(5);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const uint64_t limit = 4096 + random() % (kModelDisk / 2);
    auto cache = makeCache(limit);
    std::vector<bool> stored(kModelDisk, false);
    std::string disk(kModelDisk, '\0');
    uint64_t usage = 0;
    for (int i = 0; i < 300; ++i) {
      const uint64_t length = 1 + random() % 0x4400;
      const uint64_t offset = random() % (kModelDisk - length);
      const std::string bytes = patternBytes(length, i);
      ASSERT_EQ(cache->write(offset, length, bytes.data()), 0);
      if (length <= 0x4000 && usage < limit) {
        for (uint64_t b = offset; b < offset + length; ++b) usage += stored[b] ? 0 : 1, stored[b] = true;
      }
      disk.replace(offset, length, bytes);
    }
    Runs runs;
    for (uint64_t b = 0; b < kModelDisk; ++b) {
      if (!stored[b]) continue;
      if (!runs.empty() && runs.back().first + runs.back().second == b) {
        ++runs.back().second;
      } else {
        runs.emplace_back(b, 1);
      }
    }
    ASSERT_EQ(cache->getIntervals(), runs);
    EXPECT_EQ(cache->getStat().usage, usage);
    for (int i = 0; i < 200; ++i) {
      const uint64_t length = 1 + random() % 0x2000;
      const uint64_t offset = random() % (kModelDisk - length);
      bool inside = false;
      uint64_t run_end = 0;
      for (const auto& [start, run_length] : runs) {
        if (start <= offset && start + run_length >= offset + length) inside = true, run_end = start + run_length;
      }
      std::vector<char> buf(0x10000);
      uint64_t read_length = 0;
      ASSERT_EQ(cache->readRange(offset, length, buf.size(), read_length, buf.data()), inside ? 1 : 0);
      if (inside) {
        ASSERT_EQ(read_length, run_end - offset);
        ASSERT_EQ(std::string(buf.data(), read_length), disk.substr(offset, read_length));
      }
    }
    ASSERT_EQ(cache->flushIndexFile(), 0);
    std::string index_bytes;
    for (const auto& [start, run_length] : runs) index_bytes += littleEndian64(start) + littleEndian64(run_length);
    EXPECT_EQ(tolvkit::testing::readFile(index()), index_bytes);
  }
}

}  // namespace
