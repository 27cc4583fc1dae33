/*
 * Pins down the chunk maps in three ways: stored records are compared with golden bytes in both
 * directions, growth, repeat and trim are checked with small worked maps, and a sweep over
 * sub-ranges compares trimmed maps with the addresses computed directly. Offsets are written as
 * multiples of K, so that numbers before K read as chunk positions.
 */
#include <gtest/gtest.h>

#include <string>

#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::ChunkMapRecord;
using DedupEngine::ChunkMapWrite;

namespace {

constexpr uint64_t K = 4096;
using Rest = std::pair<uint64_t, uint64_t>;

std::string bytesOf(const ChunkMapRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.data()), ChunkMapRecord::SIZE);
}

std::string golden(const char* name) { return DedupEngine::testing::readGolden(__FILE__, name); }

// The string is taken by value and outlives the parse, so a temporary or an edited copy can be
// passed.
ChunkMapRead parse(std::string bytes) { return ChunkMapRecord(bytes.data()).parse(); }

TEST(ChunkMapRecordTest, RecordsMatchIndependentlyWrittenBytes) {
  const ChunkMapRead address(123 * K, ChunkAddress(3, 0x0102030405ULL, 77), 9, 2, false);
  EXPECT_EQ(bytesOf(ChunkMapRecord(address)), golden("chunkmap_address.bin"));
  // Fields at or near their upper limits, with the inherit flag set, show that no field runs into
  // its neighbour.
  const ChunkMapRead top(0xABCDEF012345ULL * K, ChunkAddress(0xFE, 0xFFFFFFFFFFULL, 8191), 0xFFFF, 0xFFFF, true);
  EXPECT_EQ(bytesOf(ChunkMapRecord(top)), golden("chunkmap_address_inherit.bin"));
  const ChunkMapRead zero(7 * K, 0x12345678u, true);
  EXPECT_EQ(bytesOf(ChunkMapRecord(zero)), golden("chunkmap_zero_inherit.bin"));

  // And back: every field of the stored bytes.
  EXPECT_EQ(parse(golden("chunkmap_address.bin")), address);
  EXPECT_EQ(parse(golden("chunkmap_address_inherit.bin")), top);
  const ChunkMapRead parsedZero = parse(golden("chunkmap_zero_inherit.bin"));
  EXPECT_EQ(parsedZero, zero);
  EXPECT_TRUE(parsedZero.isZeroMap());
  EXPECT_TRUE(parsedZero.isInherit());
  EXPECT_EQ(parsedZero.getLength(), 0x12345678u);
}

TEST(ChunkMapRecordTest, TypeByteRules) {
  std::string bytes = golden("chunkmap_zero_inherit.bin");
  bytes[0] = 0x21;  // bits 5-7 are ignored
  const ChunkMapRead zero = parse(bytes);
  EXPECT_TRUE(zero.isZeroMap());
  EXPECT_FALSE(zero.isInherit());
  EXPECT_EQ(zero.getTypeByte(), 0x01);
  // Kind 2 is neither of the two known kinds, so the parser must refuse it and name it.
  bytes[0] = 0x02;
  try {
    parse(bytes);
    FAIL() << "not thrown";
  } catch (const ex::DataCorrupt& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid chunk map type[2]"), std::string::npos);
  }
  std::string address = golden("chunkmap_address.bin");
  // The address fills bytes 8 to 15 and its last two hold the index, so this sets the index's high
  // byte: 0x204D is 8269, past 8191.
  address[14] = 0x20;  // chunk index 0x2000 + 77
  EXPECT_THROW(parse(address), ex::DataCorrupt);
}

TEST(ChunkMapTest, AccessorsRefuseTheWrongKind) {
  const ChunkMapRead zero(0, 10u, false);
  EXPECT_THROW(zero.getMapNum(), dex::DedupException);
  EXPECT_THROW(zero.getAddress(), dex::DedupException);
  EXPECT_THROW(zero.getRepeat(), dex::DedupException);
  EXPECT_THROW(zero.getAddressShift(0), dex::DedupException);
  // A default map has no chunks and so no address to give.
  EXPECT_THROW(ChunkMapRead().getAddress(), dex::DedupException);

  // A run of 4 with repeat 2 is three runs, 12 chunks, covering chunks 8 to 19.
  const ChunkMapRead map(8 * K, ChunkAddress(1, 2, 100), 4, 2, false);
  EXPECT_EQ(map.getLength(), 12u);
  EXPECT_EQ(map.getEnd(), 20 * K);
  EXPECT_EQ(map.getAddressShift(8 * K), 0);
  EXPECT_EQ(map.getAddressShift(19 * K), 3);  // last chunk of an untrimmed repeated map
  EXPECT_EQ(map.getAddressShift(13 * K), 1);
  EXPECT_THROW(map.getAddressShift(20 * K), ex::InvalidArgument);
  EXPECT_THROW(map.getAddressShift(7 * K), ex::InvalidArgument);
}

TEST(ChunkMapWriteTest, ExpandMapGrowsOnlyAContinuingRun) {
  ChunkMapWrite map;
  EXPECT_TRUE(map.tryExpandMap(4 * K, ChunkAddress(1, 9, 10), 2));
  EXPECT_EQ(map.getOffset(), 4 * K);
  EXPECT_EQ(map.getLength(), 2u);
  // Chunk 6 follows 4 + 2 and index 12 follows 10 + 2, so the run grows to 5.
  EXPECT_TRUE(map.tryExpandMap(6 * K, ChunkAddress(1, 9, 12), 3));
  EXPECT_EQ(map.getMapNum(), 5);
  EXPECT_FALSE(map.tryExpandMap(12 * K, ChunkAddress(1, 9, 15), 1));  // not adjacent
  EXPECT_FALSE(map.tryExpandMap(11 * K, ChunkAddress(1, 9, 16), 1));  // not the next address
  // The offset and index continue here, but the bucket differs.
  EXPECT_FALSE(map.tryExpandMap(11 * K, ChunkAddress(1, 10, 15), 1));

  ChunkMapWrite inherited(0, ChunkAddress(0, 1, 0), 1, 0, true);
  EXPECT_FALSE(inherited.tryExpandMap(K, ChunkAddress(0, 1, 1), 1));
  ChunkMapWrite zero(0, 3u, false);
  EXPECT_FALSE(zero.tryExpandMap(3 * K, ChunkAddress(0, 1, 0), 1));

  // A run never passes chunk index 8191.
  ChunkMapWrite tail(0, ChunkAddress(0, 1, 8190), 1, 0, false);
  EXPECT_TRUE(tail.tryExpandMap(K, ChunkAddress(0, 1, 8191), 1));
  // This passes the adjacency tests, as 8190 + 2 is 8192, and then meets the bucket limit, which
  // throws where a mere mismatch returns false.
  EXPECT_THROW(tail.tryExpandMap(2 * K, ChunkAddress(0, 1, 8192), 1), ex::InvalidArgument);
}

TEST(ChunkMapWriteTest, ExpandZeroAbsorbsUpToTheCountLimit) {
  ChunkMapWrite map;
  auto rest = map.tryExpandZero(2 * K, 5);
  // Nothing is left over, and the offset returned is the map's new end.
  EXPECT_EQ(rest, (Rest{7 * K, 0}));
  EXPECT_TRUE(map.isZeroMap());
  EXPECT_EQ(map.getLength(), 5u);
  rest = map.tryExpandZero(8 * K, 2);  // not adjacent
  EXPECT_EQ(rest, (Rest{8 * K, 2}));

  ChunkMapWrite full(0, 0xFFFFFFFFu, false);
  rest = full.tryExpandZero(0xFFFFFFFFULL * K, 10);
  // A full map absorbs nothing, so the arguments come back unchanged.
  EXPECT_EQ(rest, (Rest{0xFFFFFFFFULL * K, 10}));

  ChunkMapWrite nearly(0, 0xFFFFFFFEu, false);
  rest = nearly.tryExpandZero(0xFFFFFFFEULL * K, 10);
  // One chunk brings the count to its maximum; the other nine start one chunk further on.
  EXPECT_EQ(rest, (Rest{0xFFFFFFFFULL * K, 9}));

  ChunkMapWrite inherited(0, 4u, true);  // type byte 0x11: absorbs nothing
  EXPECT_EQ(inherited.tryExpandZero(4 * K, 1), (Rest{4 * K, 1}));
}

TEST(ChunkMapWriteTest, RepeatJoinsEqualFollowingRuns) {
  const ChunkAddress start(2, 50, 0);
  ChunkMapWrite first(0, start, 4, 0, false);
  ChunkMapWrite second(4 * K, start, 4, 1, false);
  EXPECT_TRUE(first.tryRepeat(second));
  // The second map already stands for two runs, so 0 + 1 + 1 gives repeat 2 and 3 * 4 = 12 chunks.
  EXPECT_EQ(first.getRepeat(), 2);
  EXPECT_EQ(first.getLength(), 12u);

  EXPECT_FALSE(first.tryRepeat(ChunkMapWrite(13 * K, start, 4, 0, false)));  // gap
  EXPECT_FALSE(first.tryRepeat(ChunkMapWrite(12 * K, start, 3, 0, false)));  // count
  EXPECT_FALSE(first.tryRepeat(ChunkMapWrite(12 * K, ChunkAddress(2, 51, 0), 4, 0, false)));
  EXPECT_FALSE(first.tryRepeat(ChunkMapWrite(12 * K, start, 4, 0, true)));  // flag
  EXPECT_FALSE(first.tryRepeat(ChunkMapWrite(12 * K, 4u, false)));          // zero map
  // Repeat 0xFFFE is 0xFFFF runs of one chunk, so the next run starts at chunk 0xFFFF and fills
  // the last repeat available.
  ChunkMapWrite nearTop(0, start, 1, 0xFFFE, false);
  EXPECT_TRUE(nearTop.tryRepeat(ChunkMapWrite(0xFFFFULL * K, start, 1, 0, false)));
  EXPECT_EQ(nearTop.getRepeat(), 0xFFFF);
  // Adjacent and equal, but the repeat would become 0x10000, which no longer fits in 16 bits.
  EXPECT_FALSE(nearTop.tryRepeat(ChunkMapWrite(0x10000ULL * K, start, 1, 0, false)));
  EXPECT_EQ(nearTop.getRepeat(), 0xFFFF);
}

TEST(ChunkMapWriteTest, TrimSplitAndFoldOfARepeatedMap) {
  const ChunkAddress start(1, 7, 100);
  ChunkMapWrite map(0, start, 4, 2, false);  // 12 chunks
  // Five chunks off the front are one whole run and one chunk: the repeat drops from 2 to 1 and a
  // head trim of 1 remains, leaving 7 chunks.
  EXPECT_EQ(map.trim(5 * K, 12 * K), 12 * K);
  EXPECT_EQ(map.getOffset(), 5 * K);
  EXPECT_EQ(map.getRepeat(), 1);
  EXPECT_EQ(map.getHeadTrim(), 1u);
  EXPECT_EQ(map.getLength(), 7u);
  EXPECT_FALSE(map.isIntact());
  EXPECT_THROW(map.convert(), dex::DedupException);

  const auto pieces = map.split();
  // The cut run gives chunks 5 to 7 from index 101, and the whole run follows at chunk 8 from
  // index 100.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], ChunkMapRead(5 * K, ChunkAddress(1, 7, 101), 3, 0, false));
  EXPECT_EQ(pieces[1], ChunkMapRead(8 * K, start, 4, 0, false));

  EXPECT_EQ(map.trim(5 * K, 8 * K), 8 * K);  // 4 more chunks off the tail fold the map
  EXPECT_TRUE(map.isIntact());
  // The tail trim of 4 removes the last run, and the head trim of 1 then moves the address to 101
  // and the count to 3.
  EXPECT_EQ(map.convert(), ChunkMapRead(5 * K, ChunkAddress(1, 7, 101), 3, 0, false));
  EXPECT_THROW(map.split(), dex::DedupException);
}

TEST(ChunkMapWriteTest, TrimOfPlainMapsAndItsRefusals) {
  ChunkMapWrite address(0, ChunkAddress(0, 3, 10), 10, 0, false);
  // Without a repeat the cut applies at once: two chunks off the front move the index from 10 to
  // 12, and three off the back leave 5.
  EXPECT_EQ(address.trim(2 * K, 7 * K), 7 * K);
  EXPECT_EQ(address.convert(), ChunkMapRead(2 * K, ChunkAddress(0, 3, 12), 5, 0, false));

  ChunkMapWrite zero(0, 10u, true);
  // A right bound past the end cuts nothing, and the returned end stays at chunk 10.
  EXPECT_EQ(zero.trim(3 * K, 20 * K), 10 * K);
  EXPECT_EQ(zero.convert(), ChunkMapRead(3 * K, 7u, true));

  ChunkMapWrite map(4 * K, ChunkAddress(0, 3, 0), 4, 0, false);
  EXPECT_THROW(map.trim(5 * K, 5 * K), ex::InvalidArgument);      // empty range
  EXPECT_THROW(map.trim(0, 4 * K), ex::InvalidArgument);          // before the map
  EXPECT_THROW(map.trim(8 * K, 9 * K), ex::InvalidArgument);      // after it
  EXPECT_THROW(map.trim(5 * K + 1, 7 * K), ex::InvalidArgument);  // not chunk aligned
  EXPECT_THROW(DedupEngine::trim_chunk_count(K, K), ex::InvalidArgument);
  EXPECT_EQ(DedupEngine::trim_chunk_count(K, 3 * K), 2u);
}

// Sweeps cuts that fall on run borders, inside runs and within a single run, and rebuilds the
// address of every chunk to compare it.
TEST(ChunkMapReadTest, TrimCoversExactlyTheRange) {
  const ChunkAddress start(4, 11, 20);
  const ChunkMapRead map(10 * K, start, 5, 3, true);  // 20 chunks: 10..30
  // Every aligned sub-range is covered by the returned maps, chunk for chunk.
  for (uint64_t left = 10; left < 30; left += 3) {
    for (uint64_t right = left + 1; right <= 30; right += 4) {
      const auto pieces = map.trim(left * K, right * K);
      uint64_t next = left * K;
      for (const auto& piece : pieces) {
        EXPECT_EQ(piece.getOffset(), next);
        EXPECT_TRUE(piece.isInherit());
        for (uint64_t c = 0; c < piece.getLength(); ++c) {
          const uint64_t chunk = piece.getOffset() / K + c;
          // The run starts at chunk 10 and repeats every 5, so chunk 17 must resolve to the third
          // address: (17 - 10) % 5 = 2.
          const uint64_t expected = start.value() + (chunk - 10) % 5;
          // A piece may itself repeat, so the position is taken modulo its run length and not
          // added directly.
          const uint64_t got = piece.getAddress().value() + c % piece.getMapNum();
          EXPECT_EQ(got, expected) << left << ".." << right;
        }
        // The next piece has to begin where this one ends, which rules out gaps and overlaps.
        next = piece.getEnd();
      }
      EXPECT_EQ(next, right * K);
      // A partial first run, a repeated middle and a partial last run are the most a cut can
      // leave.
      EXPECT_LE(pieces.size(), 3u);
    }
  }
}

}  // namespace
