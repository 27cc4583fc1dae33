// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/index_records.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace ex = tolvkit::exception;
using DedupEngine::ChunkAddress;
using DedupEngine::HotRecord;
using DedupEngine::HotRecordOld;
using DedupEngine::LLRecord;
using DedupEngine::SampleRecord;

namespace {

std::array<uint8_t, 32> fingerprint(uint8_t first) {
  std::array<uint8_t, 32> fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(first + i);
  return fp;
}

template <class R>
std::string bytesOf(const R& record) {
  return std::string(reinterpret_cast<const char*>(record.data()), R::SIZE);
}

std::string golden(const char* name) { return DedupEngine::testing::readGolden(__FILE__, name); }

TEST(IndexRecordsTest, SampleAndHotRecordsMatchIndependentlyWrittenBytes) {
  const auto fp = fingerprint(0x10);
  SampleRecord sample;
  EXPECT_EQ(sample.replace(fp.data(), ChunkAddress(7, 0x0A0B0C0D0EULL, 8191), 0x806B), 255);
  sample.setPopular(0x01020304);
  EXPECT_EQ(bytesOf(sample), golden("sample_record.bin"));
  EXPECT_EQ(sample.getHotID(), 0x806B);
  EXPECT_EQ(sample.getPopular(), 0x01020304u);
  EXPECT_EQ(sample.getAddrID(), (7ULL << 40) | 0x0A0B0C0D0EULL);

  const HotRecord hot(sample);
  EXPECT_EQ(bytesOf(hot), golden("hot_record.bin"));
  EXPECT_EQ(hot.getPopular(), 0x01020304u);
  EXPECT_EQ(hot.getExtIdx(), 255);
}

TEST(IndexRecordsTest, ExtentIndexAndReservedByte) {
  const auto fp = fingerprint(0);
  SampleRecord record;
  record.data()[23] = 0x5A;
  EXPECT_EQ(record.replace(fp.data(), ChunkAddress(0, 1, 31), 1), 0);
  EXPECT_EQ(record.replace(fp.data(), ChunkAddress(0, 1, 32), 1), 1);
  EXPECT_EQ(record.data()[23], 0x5A);
  EXPECT_EQ(record.getPopular(), 0u);
  record._replaceOldIndex(fp.data(), ChunkAddress(0, 1, 8191), 1);
  EXPECT_EQ(record.getExtIdx(), 0);
  EXPECT_EQ(record.data()[23], 0);
  EXPECT_THROW(record.replace(nullptr, ChunkAddress(), 0), ex::InvalidArgument);
  EXPECT_THROW(record._replaceOldIndex(nullptr, ChunkAddress(), 0), ex::InvalidArgument);
}

TEST(IndexRecordsTest, PopularitySaturates) {
  SampleRecord sample;
  sample.setPopular(0xFFFFFFFE);
  sample.addPopular();
  EXPECT_EQ(sample.getPopular(), 0xFFFFFFFFu);
  sample.addPopular();
  EXPECT_EQ(sample.getPopular(), 0xFFFFFFFFu);

  HotRecordOld old;
  std::memset(old.data() + 16, 0xFF, 4);
  old.data()[19] = 0xFE;
  old.addPopular();
  old.addPopular();
  EXPECT_EQ(old.getPopular(), 0xFFFFFFFFu);

  HotRecord hot(old);
  EXPECT_EQ(hot.getPopular(), 0xFFFFFFFFu);
  hot.addPopular();
  EXPECT_EQ(hot.getPopular(), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hot.data()) + 20, 4), std::string(4, '\0'));
  EXPECT_EQ(std::memcmp(hot.data(), old.data(), 20), 0);
}

TEST(IndexRecordsTest, LastLevelRecordCarriesTheMarkInBit15) {
  const auto fp = fingerprint(0xA0);
  const LLRecord record(fp.data(), ChunkAddress(2, 99, 5), true);
  EXPECT_EQ(bytesOf(record), golden("ll_record.bin"));
  const auto [address, mark] = record.getAddress();
  EXPECT_EQ(address, ChunkAddress(2, 99, 5));
  EXPECT_TRUE(mark);
  EXPECT_EQ(record.getAddrID(), (2ULL << 40) | 99);
  const LLRecord plain(fp.data(), ChunkAddress(2, 99, 5), false);
  EXPECT_FALSE(plain.getAddress().second);
  EXPECT_THROW(LLRecord(fp.data(), ChunkAddress(2, 99, 0x8000), false),
               tolvkit::exception::DedupEngine::DedupException);
}

}  // namespace
