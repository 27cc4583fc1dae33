/*
 * Checks RestoreMetaWrapper against a golden file in both directions, then its refusals. The
 * golden metadata has map number 3 and is 34 bytes long, and the short, zeroed and out-of-range
 * cases are derived from it. Refusals are matched by message where the reported length or index
 * matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/restore_meta.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace ex = tolvkit::exception;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::CompressInfo;
using DedupEngine::CompressType;
using DedupEngine::RestoreMetaWrapper;

namespace {

constexpr uint64_t K = 4096;

uint8_t algo(CompressType type) { return static_cast<uint8_t>(type); }

TEST(RestoreMetaTest, WrittenMetadataMatchesIndependentlyWrittenBytes) {
  const ChunkMapRead map(40 * K, ChunkAddress(9, 0x42, 100), 3, 0, false);
  // The buffer is filled with 0x7F rather than zeros, so a byte that the wrapper fails to write
  // does not pass as a correct zero.
  std::vector<char> buffer(RestoreMetaWrapper::getLength(map), '\x7F');
  // 20 bytes of record, 8 of key id and 3 words of 2 bytes.
  ASSERT_EQ(buffer.size(), 34u);
  RestoreMetaWrapper meta(map, buffer.data(), buffer.size(), true);
  meta.setDataKeyID(0x1122334455667788ULL);
  meta.setCompressInfo(0, CompressInfo{algo(CompressType::ZSTD), 1234});
  // 4096 is the largest size a word may hold, and the next call stores the smallest, 0.
  meta.setCompressInfo(1, CompressInfo{algo(CompressType::Uncompressed), 4096});
  meta.setCompressInfo(2, CompressInfo{algo(CompressType::Compacted), 0});
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), DedupEngine::testing::readGolden(__FILE__, "restore_meta.bin"));
}

TEST(RestoreMetaTest, ReadsStoredMetadata) {
  std::string bytes = DedupEngine::testing::readGolden(__FILE__, "restore_meta.bin");
  const RestoreMetaWrapper meta(bytes.data(), bytes.size());
  EXPECT_EQ(meta.getMapNum(), 3);
  EXPECT_EQ(meta.getLength(), 34u);
  EXPECT_EQ(meta.getDataKeyID(), 0x1122334455667788ULL);
  EXPECT_EQ(meta.getChunkMap(), ChunkMapRead(40 * K, ChunkAddress(9, 0x42, 100), 3, 0, false));
  EXPECT_EQ(meta.getCompressInfo(0).algorithm, algo(CompressType::ZSTD));
  EXPECT_EQ(meta.getCompressInfo(0).size, 1234);
  EXPECT_EQ(meta.getCompressInfo(1).size, 4096);
  EXPECT_EQ(meta.getCompressInfo(2).algorithm, algo(CompressType::Compacted));
  try {
    // With three words the valid indexes are 0 to 2, so 3 is the first one refused.
    meta.getCompressInfo(3);
    FAIL() << "not thrown";
  } catch (const ex::InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("Index out of range[3][3]"), std::string::npos);
  }
}

TEST(RestoreMetaTest, ShortMetadataIsRefusedBeforeAnyWordIsRead) {
  std::string bytes = DedupEngine::testing::readGolden(__FILE__, "restore_meta.bin");
  struct Case {
    size_t length;
    const char* text;
  };
  // The minimum in the message shows how far the constructor got. Below 20 bytes the record itself
  // does not fit and 20 is reported. From 20 on the map number has been read and the full 34 is
  // reported.
  const Case cases[] = {
      {33, "Invalid meta length[33], minLen[34], isContainData[1]"},
      {28, "Invalid meta length[28], minLen[34], isContainData[1]"},
      {19, "Invalid meta length[19], minLen[20], isContainData[1]"},
      {0, "Invalid meta length[0], minLen[20], isContainData[1]"},
  };
  for (const auto& c : cases) {
    try {
      // The bytes behind the pointer are complete in each case, so the refusal comes from the
      // stated length alone.
      RestoreMetaWrapper(bytes.data(), c.length);
      FAIL() << c.length;
    } catch (const ex::InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(RestoreMetaWrapper(nullptr, 34), ex::InvalidArgument);
  // The length stays at the full 34, which leaves the zero map number as the one reason to refuse.
  std::string zeroRun = bytes;
  zeroRun[16] = zeroRun[17] = 0;  // map number 0
  EXPECT_THROW(RestoreMetaWrapper(zeroRun.data(), zeroRun.size()), ex::InvalidArgument);
}

TEST(RestoreMetaTest, MapConstructorLengthAndWordRules) {
  const ChunkMapRead map(0, ChunkAddress(1, 1, 0), 2, 0, false);
  // 20 bytes hold the record and nothing else: enough when isContainData is false, too short when
  // it is true.
  std::vector<char> recordOnly(20);
  EXPECT_NO_THROW(RestoreMetaWrapper(map, recordOnly.data(), recordOnly.size(), false));
  EXPECT_THROW(RestoreMetaWrapper(map, recordOnly.data(), recordOnly.size(), true), ex::InvalidArgument);
  // A map made without a chunk address is refused with a different exception type than a bad
  // length or pointer.
  EXPECT_THROW(RestoreMetaWrapper(ChunkMapRead(0, 5u, false), recordOnly.data(), 20, false),
               tolvkit::exception::DedupEngine::DedupException);
  EXPECT_THROW(RestoreMetaWrapper(map, nullptr, 32, true), ex::InvalidArgument);

  std::vector<char> full(RestoreMetaWrapper::getLength(map));
  RestoreMetaWrapper meta(map, full.data(), full.size(), true);
  // Both values are the highest accepted. The calls below go one past each of them, 4097 and 8,
  // and then one past the last index.
  meta.setCompressInfo(1, CompressInfo{7, 4096});
  EXPECT_EQ(meta.getCompressInfo(1).algorithm, 7);
  EXPECT_EQ(meta.getCompressInfo(1).size, 4096);
  EXPECT_THROW(meta.setCompressInfo(1, CompressInfo{2, 4097}), ex::InvalidArgument);
  EXPECT_THROW(meta.setCompressInfo(1, CompressInfo{8, 10}), ex::InvalidArgument);
  EXPECT_THROW(meta.setCompressInfo(2, CompressInfo{2, 10}), ex::InvalidArgument);
  EXPECT_EQ(RestoreMetaWrapper::getRecLength(), 20u);
}

}  // namespace
