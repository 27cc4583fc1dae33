// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
#include <gtest/gtest.h>

#include <list>
#include <string>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/segment_info.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using DedupEngine::SegmentInfo;

namespace {

// The chunk size by which tryExpand() moves offsets. Offsets below are written as multiples of it.
constexpr uint64_t K = 4096;

// Four segments without gaps: 3 + 2 + 1 + 4 = 10 chunks. The list must keep matching
// segment_list.bin, so changing a value here breaks the golden comparison.
std::list<SegmentInfo> goldenSegments() {
  std::list<SegmentInfo> segments;
  segments.emplace_back(ChunkType::New, 0, ChunkAddress(1, 5, 10), 3);
  // The explicit uint64_t selects the constructor that takes a count instead of an address.
  segments.emplace_back(ChunkType::Zero, 3 * K, uint64_t{2});
  // The address fields are at high values, so a field cut short or shifted wrongly would show in
  // the bytes. The count is left out and becomes 1.
  segments.emplace_back(ChunkType::Dup, 5 * K, ChunkAddress(255, 0xFFFFFFFFFFULL, 8191));
  segments.emplace_back(ChunkType::Hole, 6 * K, uint64_t{4});
  return segments;
}

TEST(SegmentInfoTest, ListFormMatchesIndependentlyWrittenBytes) {
  const std::string golden = DedupEngine::testing::readGolden(__FILE__, "segment_list.bin");
  EXPECT_EQ(SegmentInfo::serializeList(goldenSegments()), golden);

  const auto decoded = SegmentInfo::deserializeList(golden);
  ASSERT_EQ(decoded.size(), 4u);
  auto it = decoded.begin();
  EXPECT_EQ(it->getType(), ChunkType::New);
  EXPECT_EQ(it->getCount(), 3u);
  EXPECT_EQ(it->getAddress(), ChunkAddress(1, 5, 10));
  // A New segment built in code can hold fingerprints, but a decoded one has none because the
  // record does not carry them.
  EXPECT_TRUE(it->getFingerprints().empty());
  ++it;
  EXPECT_EQ(it->getType(), ChunkType::Zero);
  EXPECT_EQ(it->getOffset(), 3 * K);
  EXPECT_FALSE(it->hasAddress());
  EXPECT_THROW(it->getAddress(), dex::DedupException);
  ++it;
  // Subtracting 0xFFFF clears the low 16 bits, which hold the chunk index. Adding 8191 gives
  // 0xFFFFFFFFFFFF1FFF.
  EXPECT_EQ(it->getAddress().value(), ~uint64_t{0} - 0xFFFF + 8191);
  EXPECT_EQ(SegmentInfo::serializeList(decoded), golden);
}

TEST(SegmentInfoTest, ListLengthRules) {
  // Eight zero bytes are a count of 0 with no records, the shortest valid list.
  EXPECT_TRUE(SegmentInfo::deserializeList(std::string(8, '\0')).empty());
  try {
    SegmentInfo::deserializeList(std::string(7, '\0'));
    FAIL() << "not thrown";
  } catch (const ex::InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid string size [7]"), std::string::npos);
  }
  const std::string golden = DedupEngine::testing::readGolden(__FILE__, "segment_list.bin");
  try {
    SegmentInfo::deserializeList(golden + "x");
    FAIL() << "not thrown";
  } catch (const ex::InvalidArgument& e) {
    // The message gives the count and then the total size: 8 + 4 * 25 = 108 bytes, plus the extra
    // one.
    EXPECT_NE(std::string(e.what()).find("Invalid string size [4][109]"), std::string::npos);
  }
  // A count that disagrees with the length.
  std::string lying = golden;
  // Byte 7 is the lowest byte of the big-endian count. The list now claims 5 records while its
  // length holds 4.
  lying[7] = 5;
  EXPECT_THROW(SegmentInfo::deserializeList(lying), ex::InvalidArgument);
}

TEST(SegmentInfoTest, RecordsWithBadTypesOrAddressesAreRefused) {
  std::string record = SegmentInfo(ChunkType::Dup, 0, ChunkAddress(1, 2, 3)).serialize();
  ASSERT_EQ(record.size(), 25u);
  std::string raw = record;
  // Byte 8 is the type. Both 0 and 7 are refused while the record is being read, before a segment
  // exists.
  raw[8] = 0;
  EXPECT_THROW(SegmentInfo(raw.data()), ex::InvalidArgument);
  raw[8] = 7;
  EXPECT_THROW(SegmentInfo(raw.data()), ex::InvalidArgument);
  std::string farIndex = record;
  // The index takes bytes 23 and 24, which held 00 03. A bad address raises DataCorrupt, while a
  // bad type raises InvalidArgument.
  farIndex[23] = 0x20;  // chunk index 0x2003
  EXPECT_THROW(SegmentInfo(farIndex.data()), ex::DataCorrupt);
}

TEST(SegmentInfoTest, ConstructorsKeepAddressesAndFingerprintsByType) {
  EXPECT_THROW(SegmentInfo(ChunkType::Raw, 0, ChunkAddress(1, 2, 3)), ex::InvalidArgument);
  EXPECT_THROW(SegmentInfo(ChunkType::New, 0, uint64_t{1}), ex::InvalidArgument);
  EXPECT_THROW(SegmentInfo(ChunkType::Zero, 0, uint64_t{0}), ex::InvalidArgument);

  const SegmentInfo zero(ChunkType::Zero, 0, ChunkAddress(1, 2, 3), 4);  // address dropped
  EXPECT_FALSE(zero.hasAddress());
  // The address field starts at byte 17, and its eight zeros show that the address passed in was
  // not kept.
  EXPECT_EQ(zero.serialize().substr(17), std::string(8, '\0'));

  SegmentInfo fresh(ChunkType::New, 0, ChunkAddress(1, 2, 3));
  uint8_t fp[32];
  for (int i = 0; i < 32; ++i) fp[i] = static_cast<uint8_t>(i * 3);
  fresh.addFingerprint(fp);
  ASSERT_EQ(fresh.getFingerprints().size(), 1u);
  // The last byte was set to 31 * 3 = 93, so the copy covers all 32 bytes.
  EXPECT_EQ(fresh.getFingerprints()[0][31], 93);
}

TEST(SegmentInfoTest, ExpandStopsAt65536AddressedChunks) {
  const ChunkAddress start(0, 1, 0);
  // Starts one chunk below the limit, which saves growing the segment 65535 times.
  SegmentInfo segment(ChunkType::New, 0, start, 0xFFFF);
  EXPECT_TRUE(segment.tryExpand(ChunkType::New, 0xFFFF * K, ChunkAddress(0, 1, 0xFFFF)));
  EXPECT_EQ(segment.getCount(), 0x10000u);
  // The address does follow on, as index 0x10000 carries over into the next field and gives (0, 2,
  // 0). The refusal therefore comes from the count limit alone.
  EXPECT_FALSE(segment.tryExpand(ChunkType::New, 0x10000 * K, ChunkAddress(0, 2, 0)));

  SegmentInfo dup(ChunkType::Dup, 0, ChunkAddress(0, 1, 5));
  // Each of these three calls differs in one argument from the one that succeeds after them. That
  // success also shows that a refused call leaves the segment unchanged.
  EXPECT_FALSE(dup.tryExpand(ChunkType::New, K, ChunkAddress(0, 1, 6)));      // type
  EXPECT_FALSE(dup.tryExpand(ChunkType::Dup, 2 * K, ChunkAddress(0, 1, 6)));  // offset
  EXPECT_FALSE(dup.tryExpand(ChunkType::Dup, K, ChunkAddress(0, 1, 7)));      // address
  EXPECT_TRUE(dup.tryExpand(ChunkType::Dup, K, ChunkAddress(0, 1, 6)));
  // The type matches and 2 * K is the next offset after two chunks. Otherwise the call would
  // return false instead of throwing.
  EXPECT_THROW(dup.tryExpand(ChunkType::Dup, 2 * K, uint64_t{3}), dex::DedupException);

  SegmentInfo hole(ChunkType::Hole, 0, uint64_t{1});
  EXPECT_TRUE(hole.tryExpand(ChunkType::Hole, K, uint64_t{5}));
  // 1 + 5 chunks put the next offset at 6 * K. The form with an address adds a single chunk, which
  // makes 7.
  EXPECT_TRUE(hole.tryExpand(ChunkType::Hole, 6 * K, ChunkAddress(9, 9, 9)));  // address ignored
  EXPECT_EQ(hole.getCount(), 7u);
}

TEST(SegmentInfoTest, TransferInfoCountsChunksByType) {
  EXPECT_EQ(DedupEngine::parseTransferInfo({}), tolvkit::TransferInfo{});
  std::list<SegmentInfo> segments = goldenSegments();
  // The added segments leave gaps between offsets, which is fine here because the totals depend on
  // type and count alone.
  segments.emplace_back(ChunkType::ShortDup, 20 * K, ChunkAddress(1, 1, 1), 5);
  segments.emplace_back(ChunkType::ShortZero, 25 * K, ChunkAddress(1, 1, 6), 6);
  segments.emplace_back(ChunkType::Zero, 31 * K, uint64_t{10});
  const tolvkit::TransferInfo info = DedupEngine::parseTransferInfo(segments);
  EXPECT_EQ(info.newCount, 3u + 5 + 6);
  EXPECT_EQ(info.dupCount, 1u);
  EXPECT_EQ(info.zeroCount, 2u + 10);
  EXPECT_EQ(info.holeCount, 4u);
}

}  // namespace
