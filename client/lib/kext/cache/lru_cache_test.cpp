#include <korvi-daemon/kext/cache/lru_cache.h>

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

constexpr uint64_t kMiB = 1 << 20;

class LRUCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(folder()); }
  std::string index() const { return dir_.file("lru_index"); }
  std::string folder() const { return dir_.file("lru_data_folder"); }
  std::string slotFile(uint64_t offset, uint64_t length) const {
    return folder() + "/" + std::to_string(offset) + "_" + std::to_string(length);
  }
  // Offers `length` bytes at `offset` and returns them.
  std::string store(LRUCache& cache, uint64_t offset, uint64_t length, int seed) {
    const std::string bytes = patternBytes(length, seed);
    EXPECT_EQ(cache.update(offset, length, bytes.data()), 0);
    return bytes;
  }
  int read(LRUCache& cache, uint64_t offset, uint64_t length, std::string* out = nullptr) {
    std::vector<char> buf(4 * kMiB);
    uint64_t read_length = 0;
    const int rc = cache.readRange(offset, length, buf.size(), read_length, buf.data());
    if (out != nullptr) *out = std::string(buf.data(), rc == 1 ? read_length : 0);
    return rc;
  }

  tolvkit::testing::TempDir dir_;
  korvi::testing::LogCapture log_;
};

TEST_F(LRUCacheTest, TheOldestStoredSlotIsEvictedEvenRightAfterAHit) {
  LRUCache cache(index(), folder());
  cache.setMaxUsage(3 * kMiB);
  const std::string a = store(cache, 0, kMiB, 1);
  store(cache, 4 * kMiB, kMiB, 2);
  store(cache, 8 * kMiB, kMiB, 3);
  std::string got;
  ASSERT_EQ(read(cache, 4096, 512, &got), 1);
  EXPECT_EQ(got, a.substr(4096));

  store(cache, 12 * kMiB, kMiB, 4);
  EXPECT_FALSE(std::filesystem::exists(slotFile(0, kMiB)));
  EXPECT_TRUE(std::filesystem::exists(slotFile(4 * kMiB, kMiB)));
  EXPECT_EQ(cache.getStat().usage, 3 * kMiB);
  EXPECT_EQ(read(cache, 4096, 512), 0);
  EXPECT_EQ(cache.toDetailString(), "LRUCache\n12582912 1048576\n8388608 1048576\n4194304 1048576\n");
  EXPECT_EQ(cache.getStat().update_stat.hit_count, 4);
  EXPECT_EQ(cache.getStat().update_stat.hit_length, 4 * kMiB);
}

TEST_F(LRUCacheTest, ASlotAtAHeldOffsetIsReplaced) {
  LRUCache cache(index(), folder());
  store(cache, 0, 8192, 1);
  store(cache, 65536, 4096, 2);
  const std::string same = store(cache, 0, 8192, 3);
  EXPECT_EQ(log_.count("shrink interval is impossible\n"), 1u);
  EXPECT_EQ(tolvkit::testing::readFile(slotFile(0, 8192)), same);
  // The replacement is the newest slot.
  EXPECT_EQ(cache.toDetailString(), "LRUCache\n0 8192\n65536 4096\n");

  store(cache, 0, 4096, 4);
  EXPECT_EQ(log_.count("shrink interval is impossible\n"), 2u);
  EXPECT_FALSE(std::filesystem::exists(slotFile(0, 8192)));
  const std::string longer = store(cache, 0, 16384, 5);
  EXPECT_EQ(log_.count("shrink interval is impossible\n"), 2u);
  EXPECT_FALSE(std::filesystem::exists(slotFile(0, 4096)));
  EXPECT_EQ(cache.getStat().usage, 16384u + 4096);
  std::string got;
  ASSERT_EQ(read(cache, 12288, 4096, &got), 1);
  EXPECT_EQ(got, longer.substr(12288));
}

TEST_F(LRUCacheTest, AReadMustLieInsideTheSlotStartingAtOrBeforeIt) {
  LRUCache cache(index(), folder());
  EXPECT_EQ(read(cache, 0, 512), 0);
  const std::string first = store(cache, 8192, 8192, 1);
  store(cache, 16384, 8192, 2);
  EXPECT_EQ(read(cache, 4096, 512), 0);          // before the first slot
  EXPECT_EQ(read(cache, 16384 - 512, 1024), 0);  // across the end of one slot into the next
  std::string got;
  ASSERT_EQ(read(cache, 8192 + 100, 512, &got), 1);  // answered to the slot's end
  EXPECT_EQ(got, first.substr(100));
  EXPECT_EQ(cache.getStat().read_stat.total_count, 4);
  EXPECT_EQ(cache.getStat().read_stat.hit_count, 1);
  EXPECT_EQ(cache.getStat().read_stat.hit_length, 512u);
}

TEST_F(LRUCacheTest, WritesReachTheSlotsTheyTouchOnly) {
  LRUCache cache(index(), folder());
  std::string one = store(cache, 0, 4096, 1);
  std::string two = store(cache, 8192, 4096, 2);
  const std::string bytes = patternBytes(8192, 9);
  ASSERT_EQ(cache.write(2048, 8192, bytes.data()), 0);
  EXPECT_EQ(cache.getStat().write_stat.hit_count, 2);
  EXPECT_EQ(cache.getStat().write_stat.hit_length, 4096u);
  one.replace(2048, 2048, bytes.substr(0, 2048));
  two.replace(0, 2048, bytes.substr(6144));
  EXPECT_EQ(tolvkit::testing::readFile(slotFile(0, 4096)), one);
  EXPECT_EQ(tolvkit::testing::readFile(slotFile(8192, 4096)), two);

  ASSERT_EQ(cache.write(4096, 4096, bytes.data()), 0);
  ASSERT_EQ(cache.write(1 << 30, 4096, bytes.data()), 0);
  EXPECT_EQ(cache.getStat().write_stat.hit_count, 2);
  EXPECT_EQ(cache.getStat().write_stat.total_count, 3);
  EXPECT_EQ(tolvkit::testing::readFile(slotFile(0, 4096)), one);
  EXPECT_EQ(tolvkit::testing::readFile(slotFile(8192, 4096)), two);
  EXPECT_EQ(std::filesystem::file_size(slotFile(8192, 4096)), 4096u);
}

TEST_F(LRUCacheTest, ASlotWhoseFileWentMissingIsDropped) {
  LRUCache cache(index(), folder());
  store(cache, 0, 4096, 1);
  store(cache, 8192, 4096, 2);
  std::filesystem::remove(slotFile(0, 4096));
  EXPECT_EQ(read(cache, 0, 512), 0);
  EXPECT_TRUE(log_.contains("Failed to stat '" + slotFile(0, 4096) + "', errno = 2\n"));
  EXPECT_EQ(cache.getStat().usage, 4096u);
  EXPECT_EQ(cache.toDetailString(), "LRUCache\n8192 4096\n");

  // A file of the wrong length is as broken: a write drops its slot and goes on with the next.
  store(cache, 0, 4096, 3);
  tolvkit::testing::writeFile(slotFile(0, 4096), "short");
  const std::string bytes = patternBytes(12288, 4);
  ASSERT_EQ(cache.write(0, bytes.size(), bytes.data()), 0);
  EXPECT_TRUE(log_.contains("openDataFile for '" + slotFile(0, 4096) + "' length not match 5 != 4096\n"));
  EXPECT_FALSE(std::filesystem::exists(slotFile(0, 4096)));
  EXPECT_EQ(tolvkit::testing::readFile(slotFile(8192, 4096)), bytes.substr(8192));
  EXPECT_EQ(cache.toDetailString(), "LRUCache\n8192 4096\n");
}

TEST_F(LRUCacheTest, ASlotOverTheLimitIsKeptAlone) {
  LRUCache cache(index(), folder());
  cache.setMaxUsage(kMiB);
  store(cache, 0, 4096, 1);
  store(cache, 8192, 4096, 2);
  store(cache, kMiB, 2 * kMiB, 3);
  EXPECT_EQ(cache.toDetailString(), "LRUCache\n1048576 2097152\n");
  EXPECT_EQ(cache.getStat().usage, 2 * kMiB);
  EXPECT_FALSE(std::filesystem::exists(slotFile(0, 4096)));
  EXPECT_FALSE(std::filesystem::exists(slotFile(8192, 4096)));
}

TEST_F(LRUCacheTest, TheIndexKeepsTheRecencyOrderAndListsTheSlotFiles) {
  tolvkit::testing::writeFile(index(),
                              littleEndian64(65536) + littleEndian64(4096) + littleEndian64(0) + littleEndian64(8192));
  LRUCache cache(index(), dir_.file("elsewhere"));
  ASSERT_EQ(cache.openIndexFile(), 0);
  EXPECT_EQ(cache.toDetailString(), "LRUCache\n65536 4096\n0 8192\n");
  EXPECT_EQ(cache.getStat().usage, 12288u);
  EXPECT_EQ(cache.toString(), "LRUCache\nm_max_usage: 1048576\n");
  std::vector<std::string> paths{"kept"};
  ASSERT_EQ(cache.listDataFile(paths), 0);
  EXPECT_EQ(paths, (std::vector<std::string>{"kept", "lru_data_folder/65536_4096", "lru_data_folder/0_8192"}));

  // The oldest slot is the last record: it goes first.
  cache.setMaxUsage(12288);
  std::filesystem::create_directory(dir_.file("elsewhere"));
  store(cache, 1 << 20, 1, 1);
  ASSERT_EQ(cache.flushIndexFile(), 0);
  EXPECT_EQ(tolvkit::testing::readFile(index()),
            littleEndian64(1 << 20) + littleEndian64(1) + littleEndian64(65536) + littleEndian64(4096));

  tolvkit::testing::writeFile(index(), littleEndian64(1) + littleEndian64(2) + "1234");
  EXPECT_EQ(cache.listDataFile(paths), -1);
  EXPECT_TRUE(log_.contains("Cannot reload index in '" + index() + "'"));
}

TEST_F(LRUCacheTest, CheckComparesEverySlotFileWithTheImage) {
  LRUCache cache(index(), folder());
  cache.setMaxUsage(8 * kMiB);
  // Over 2 MiB, so the comparison takes more than one step.
  const std::string big = store(cache, 4096, 0x280000, 1);
  const std::string small = store(cache, 0x400000, 512, 2);
  std::string image(0x500000, '\0');
  image.replace(4096, big.size(), big);
  image.replace(0x400000, small.size(), small);
  const std::string image_path = dir_.file("image");
  tolvkit::testing::writeFile(image_path, image);
  tolvkit::testing::writeFile(folder() + "/notes.txt", "not a slot");
  EXPECT_EQ(cache.check(image_path), 0);
  EXPECT_TRUE(log_.contains("notes.txt"));
  EXPECT_TRUE(log_.contains("check lru cache success\n"));

  image[4096 + 0x200000 + 1] ^= 1;
  tolvkit::testing::writeFile(image_path, image);
  EXPECT_EQ(cache.check(image_path), -1);
  EXPECT_TRUE(log_.contains("ERR!!mem not same in image offset 4096, length:2621440\n"));
  EXPECT_EQ(cache.check(dir_.file("missing")), -1);
  EXPECT_TRUE(log_.contains("cannot open image file\n"));
}

TEST_F(LRUCacheTest, ANullBufferIsTheOnlyReportedError) {
  LRUCache cache(index(), folder());
  uint64_t read_length = 0;
  EXPECT_EQ(cache.update(0, 1, nullptr), -1);
  EXPECT_EQ(cache.write(0, 1, nullptr), -1);
  EXPECT_EQ(cache.readRange(0, 1, 1, read_length, nullptr), -1);
  // A slot file that cannot be made drops the slot but does not fail the update.
  LRUCache nowhere(index(), dir_.file("no-folder"));
  EXPECT_EQ(nowhere.update(0, 4, "abcd"), 0);
  EXPECT_EQ(nowhere.toDetailString(), "LRUCache\n");
  EXPECT_EQ(nowhere.getStat().usage, 0u);
}

}  // namespace
