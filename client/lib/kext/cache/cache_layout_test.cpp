// The bytes of the caches' files against what testdata/cache_golden.py computes apart from this code.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi-daemon/kext/cache/interval_cache.h>
#include <korvi-daemon/kext/cache/lru_cache.h>
#include <korvi-daemon/kext/cache/small_write_cache.h>
#include <korvi-daemon/testing/disk_bytes.h>
#include <korvi-daemon/utility/crypto.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

// name -> the rest of its line in the golden file.
std::map<std::string, std::string> goldenLines() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / "cache_layouts.golden");
  std::map<std::string, std::string> lines;
  std::string name;
  std::string rest;
  while (in >> name && std::getline(in >> std::ws, rest)) lines[name] = rest;
  return lines;
}

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

class CacheLayoutTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> golden_ = goldenLines();
  tolvkit::testing::TempDir dir_;
};

TEST_F(CacheLayoutTest, IntervalIndexHoldsOffsetLengthAndPositionPerRecord) {
  ASSERT_EQ(golden_.count("interval_index"), 1u);
  IntervalCache cache(dir_.file("interval_index"), dir_.file("interval_data"));
  cache.setIntervals({{0, 4096}, {0x0102030405060708, 512}, {0xA00000, 0x200000}});
  ASSERT_EQ(cache.flushIndexFile(), 0);
  EXPECT_EQ(hexOf(tolvkit::testing::readFile(dir_.file("interval_index"))), golden_["interval_index"]);

  IntervalCache reloaded(dir_.file("interval_index"), dir_.file("interval_data"));
  ASSERT_EQ(reloaded.openIndexFile(), 0);
  EXPECT_EQ(reloaded.toString(), cache.toString());
}

TEST_F(CacheLayoutTest, SmallWriteFilesHoldTheRunsAndTheBytesAtTheirDiskOffsets) {
  ASSERT_EQ(golden_.count("small_write_index"), 1u);
  ASSERT_EQ(golden_.count("small_write_data"), 1u);
  SmallWriteCache cache(dir_.file("small_write_index"), dir_.file("small_write_data"));
  cache.setDiskSize(24576);
  ASSERT_EQ(cache.initDataFile(), 0);
  const std::vector<std::pair<uint64_t, uint64_t>> writes{{8192, 4096}, {0, 4096}, {20000, 100}, {4096, 4096}};
  for (size_t k = 0; k < writes.size(); ++k) {
    // Write k fills byte i with (37 * k + i) % 251, as the script does.
    const std::string bytes = korvi::testing::patternBytes(writes[k].second, static_cast<int>(k));
    ASSERT_EQ(cache.write(writes[k].first, writes[k].second, bytes.data()), 0);
  }
  ASSERT_EQ(cache.flushIndexFile(), 0);
  cache.closeDataFile();
  EXPECT_EQ(hexOf(tolvkit::testing::readFile(dir_.file("small_write_index"))), golden_["small_write_index"]);
  const std::string data = tolvkit::testing::readFile(dir_.file("small_write_data"));
  EXPECT_EQ(std::to_string(data.size()) + " " + AgentBackup::Utility::Crypto::SHA256(data),
            golden_["small_write_data"]);
}

TEST_F(CacheLayoutTest, LruIndexListsTheNewestSlotFirst) {
  ASSERT_EQ(golden_.count("lru_index"), 1u);
  std::filesystem::create_directory(dir_.file("lru_data_folder"));
  LRUCache cache(dir_.file("lru_index"), dir_.file("lru_data_folder"));
  cache.setMaxUsage(uint64_t{1} << 30);
  for (const auto& [offset, length] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, 4096}, {8192, 1024}, {uint64_t{1} << 33, 512}}) {
    const std::string bytes(length, 'l');
    ASSERT_EQ(cache.update(offset, length, bytes.data()), 0);
  }
  ASSERT_EQ(cache.flushIndexFile(), 0);
  EXPECT_EQ(hexOf(tolvkit::testing::readFile(dir_.file("lru_index"))), golden_["lru_index"]);
}

}  // namespace
