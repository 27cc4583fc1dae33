#include <korvi-daemon/kext/cache/interval_cache.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi-daemon/testing/disk_bytes.h>
#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using korvi::testing::littleEndian64;
using korvi::testing::patternBytes;

constexpr uint64_t kTenMiB = 0xa00000;

class IntervalCacheTest : public ::testing::Test {
 protected:
  std::string index() const { return dir_.file("interval_index"); }
  std::string data() const { return dir_.file("interval_data"); }
  // A new cache over `intervals` with its data file made.
  IntervalCache& makeCache(const std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
    cache_ = std::make_unique<IntervalCache>(index(), data());
    cache_->setIntervals(intervals);
    EXPECT_EQ(cache_->initDataFile(), 0);
    return *cache_;
  }
  MacCache& asCache() { return *cache_; }

  tolvkit::testing::TempDir dir_;
  korvi::testing::LogCapture log_;
  std::unique_ptr<IntervalCache> cache_;
};

TEST_F(IntervalCacheTest, ReadInsideTheIntervalAnswersUpToItsEndWithinTheBuffer) {
  IntervalCache& cache = makeCache({{0, kTenMiB}});
  EXPECT_EQ(std::filesystem::file_size(data()), kTenMiB);
  const std::string written = patternBytes(8192, 1);
  ASSERT_EQ(asCache().write(4096, written.size(), written.data()), 0);

  struct Case {
    uint64_t max_length;
    uint64_t read_length;
  };
  for (const Case& c : {Case{0x200000, 0x200000}, Case{kTenMiB, kTenMiB - 4096}}) {
    SCOPED_TRACE(c.max_length);
    const uint64_t hits_before = cache.getStat().read_stat.hit_length;
    std::vector<char> buf(c.max_length, 'x');
    uint64_t read_length = 0;
    ASSERT_EQ(asCache().readRange(4096, 512, c.max_length, read_length, buf.data()), 1);
    EXPECT_EQ(read_length, c.read_length);
    EXPECT_EQ(std::string(buf.data(), written.size()), written);
    // Past what was written the new data file reads as zeros.
    EXPECT_EQ(buf[written.size()], '\0');
    EXPECT_EQ(buf[read_length - 1], '\0');
    EXPECT_EQ(cache.getStat().read_stat.hit_length, hits_before + 512);
  }
  EXPECT_EQ(cache.getStat().read_stat.hit_count, 2);
  EXPECT_EQ(cache.getStat().usage, kTenMiB);
}

TEST_F(IntervalCacheTest, ARangeAcrossTheIntervalsEndMissesOnReadAndIsCutOnWrite) {
  IntervalCache& cache = makeCache({{0, kTenMiB}});
  std::vector<char> buf(1024, 'q');
  uint64_t read_length = 77;
  EXPECT_EQ(asCache().readRange(kTenMiB - 512, 1024, buf.size(), read_length, buf.data()), 0);
  EXPECT_EQ(read_length, 77u);
  EXPECT_EQ(buf, std::vector<char>(1024, 'q'));
  EXPECT_EQ(cache.getStat().read_stat.total_count, 1);
  EXPECT_EQ(cache.getStat().read_stat.hit_count, 0);

  const std::string written = patternBytes(1024, 2);
  ASSERT_EQ(asCache().write(kTenMiB - 512, written.size(), written.data()), 0);
  EXPECT_EQ(cache.getStat().write_stat.total_length, 1024u);
  EXPECT_EQ(cache.getStat().write_stat.hit_count, 1);
  EXPECT_EQ(cache.getStat().write_stat.hit_length, 512u);
  cache.closeDataFile();
  const std::string file = tolvkit::testing::readFile(data());
  ASSERT_EQ(file.size(), kTenMiB);
  EXPECT_EQ(file.substr(kTenMiB - 512), written.substr(0, 512));
}

TEST_F(IntervalCacheTest, AWriteOverTwoIntervalsStoresBothPiecesAtTheirPositions) {
  IntervalCache& cache = makeCache({{0, 4096}, {8192, 4096}});
  const std::string written = patternBytes(8192, 3);
  ASSERT_EQ(asCache().write(2048, written.size(), written.data()), 0);
  EXPECT_EQ(cache.getStat().write_stat.hit_count, 2);
  EXPECT_EQ(cache.getStat().write_stat.hit_length, 4096u);
  cache.closeDataFile();
  const std::string file = tolvkit::testing::readFile(data());
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_EQ(file.substr(2048, 2048), written.substr(0, 2048));
  // The second interval starts at position 4096 of the data file.
  EXPECT_EQ(file.substr(4096, 2048), written.substr(6144, 2048));
  EXPECT_EQ(file.substr(6144), std::string(2048, '\0'));
}

TEST_F(IntervalCacheTest, AnIndexWithAPartRecordKeepsTheWholeOnesAndFails) {
  tolvkit::testing::writeFile(index(), std::string(50, '\x01'));
  IntervalCache cache(index(), data());
  EXPECT_EQ(cache.openIndexFile(), -1);
  EXPECT_EQ(cache.getIntervals().size(), 2u);
  EXPECT_TRUE(log_.contains("openIndexFile: last section size not match\n"));
}

TEST_F(IntervalCacheTest, AnEmptyIndexLoadsNoIntervalAndNeedsAnEmptyDataFile) {
  tolvkit::testing::writeFile(index(), "");
  IntervalCache cache(index(), data());
  EXPECT_EQ(cache.openIndexFile(), 0);
  EXPECT_TRUE(cache.getIntervals().empty());
  tolvkit::testing::writeFile(data(), "x");
  EXPECT_EQ(cache.openDataFile(), -1);
  EXPECT_TRUE(log_.contains("openDataFile: data file length not match. st_size 1, m_data_length 0\n"));
  tolvkit::testing::writeFile(data(), "");
  EXPECT_EQ(cache.openDataFile(), 0);
}

TEST_F(IntervalCacheTest, ADataFileIsMadeOnlyForIntervalsAndReopenedOnlyAtItsLength) {
  IntervalCache empty(index(), data());
  EXPECT_EQ(empty.initDataFile(), -1);
  EXPECT_TRUE(log_.contains("openFile: fseek failed"));

  IntervalCache& cache = makeCache({{4096, 8192}});
  const std::string written = patternBytes(8192, 4);
  ASSERT_EQ(asCache().write(4096, written.size(), written.data()), 0);
  ASSERT_EQ(cache.flushIndexFile(), 0);
  cache.closeDataFile();

  IntervalCache reopened(index(), data());
  ASSERT_EQ(reopened.openIndexFile(), 0);
  ASSERT_EQ(reopened.openDataFile(), 0);
  EXPECT_EQ(reopened.getStat().usage, 8192u);
  std::vector<char> buf(8192);
  uint64_t read_length = 0;
  ASSERT_EQ(static_cast<MacCache&>(reopened).readRange(4096, 8192, buf.size(), read_length, buf.data()), 1);
  EXPECT_EQ(std::string(buf.data(), read_length), written);

  tolvkit::testing::writeFile(data(), std::string(8193, '\0'));
  EXPECT_EQ(reopened.openDataFile(), -1);
  EXPECT_TRUE(log_.contains("st_size 8193, m_data_length 8192"));
}

TEST_F(IntervalCacheTest, CheckFindsOneChangedByteOfTheImage) {
  // Over 2 MiB, so the comparison takes more than one step.
  const std::vector<std::pair<uint64_t, uint64_t>> intervals{{0, 0x300000}, {0x500000, 4096}};
  makeCache(intervals);
  std::string image(0x600000, '\0');
  for (const auto& [offset, length] : intervals) {
    const std::string bytes = patternBytes(length, static_cast<int>(offset % 97));
    ASSERT_EQ(asCache().write(offset, length, bytes.data()), 0);
    image.replace(offset, length, bytes);
  }
  const std::string image_path = dir_.file("image");
  tolvkit::testing::writeFile(image_path, image);
  EXPECT_EQ(asCache().check(image_path), 0);
  EXPECT_TRUE(log_.contains("check interval cache success\n"));

  image[0x200000 + 10] ^= 1;
  tolvkit::testing::writeFile(image_path, image);
  EXPECT_EQ(asCache().check(image_path), -1);
  EXPECT_TRUE(
      log_.contains("ERR!!mem not same in image in interval offset 0, length 3145728, cache_offset 0, read "
                    "offset 2097152, read length:1048576, read cache_offset:2097152\n"));
  EXPECT_EQ(asCache().check(dir_.file("missing")), -1);
  EXPECT_TRUE(log_.contains("cannot open image file\n"));
}

TEST_F(IntervalCacheTest, TextFormsShowIntervalsCountersAndHitRate) {
  IntervalCache& cache = makeCache({{0, 4096}, {8192, 512}});
  EXPECT_EQ(asCache().toString(), "IntervalCache\n0\t4096\t0\n8192\t512\t4096\n");
  EXPECT_EQ(asCache().toDetailString(), "");
  const std::string never_read = cache.statToString();
  EXPECT_EQ(never_read.substr(never_read.size() - 12), "hit rate: 0\n");

  std::vector<char> buf(4096);
  uint64_t read_length = 0;
  ASSERT_EQ(asCache().readRange(0, 100, buf.size(), read_length, buf.data()), 1);
  ASSERT_EQ(asCache().readRange(5000, 100, buf.size(), read_length, buf.data()), 0);
  ASSERT_EQ(asCache().readRange(8192, 100, buf.size(), read_length, buf.data()), 1);
  EXPECT_EQ(cache.statToString(),
            "write_stat:\n\t(total_count, total_length): (0, 0)\n\t(hit_count, hit_length): (0, 0)\n"
            "read_stat:\n\t(total_count, total_length): (3, 300)\n\t(hit_count, hit_length): (2, 200)\n"
            "update_stat:\n\t(total_count, total_length): (0, 0)\n\t(hit_count, hit_length): (0, 0)\n"
            "usage: 4608\nhit rate: 0.666667\n");
  // Nothing to take in: the intervals are fixed.
  EXPECT_EQ(asCache().update(0, 4, "abcd"), 0);
  EXPECT_TRUE(cache.getStat().update_stat.equal(Stat{}));
  EXPECT_EQ(asCache().write(0, 4, nullptr), -1);
  EXPECT_EQ(asCache().readRange(0, 4, 4, read_length, nullptr), -1);
  EXPECT_EQ(cache.getStat().write_stat.total_count, 0);
}

}  // namespace
