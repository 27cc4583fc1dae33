// Storage charge: the per-piece rule over every chunk and charge type, and segments
// split by charge ranges.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/storage_charge.h>
#include <tolvdedup-engine/util/segment_info.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using testing::Says;
using tolvkit::ChargeInfo;
using tolvkit::testing::raisedMessage;
using Ranges = std::list<ChargeInfo::Range>;

// Three chunks of 4096 bytes.
constexpr uint64_t L = 12288;  // piece length of the rule table
// The largest uint64_t marks a cell where an exception is expected; it cannot be mistaken for a
// charge, since the charges in the table are 0 or L.
constexpr uint64_t ERR = ~uint64_t{0};
// The offset in the text is the 8192 that the rule test passes in, so the message is also checked
// for naming the right piece.
const std::string kNone =
    "segment's charge type should not be 'None', maybe offset[8192] is not include in the charge range";

// Zero and Hole segments are built without a chunk address; the other types use an arbitrary one,
// which does not affect the charge.
SegmentInfo segment(ChunkType type, uint64_t offset, uint64_t count) {
  if (type == ChunkType::Zero || type == ChunkType::Hole) return SegmentInfo(type, offset, count);
  return SegmentInfo(type, offset, ChunkAddress(1, 2, 3), count);
}

TEST(StorageCharge, PieceRuleOverEveryChunkAndChargeType) {
  // A value that add_charge_cbt has no case for, used to reach its default branch.
  const auto other = static_cast<ChargeInfo::Type>(3);
  struct Row {
    ChunkType type;
    uint64_t byTransfer, byDedup, none, byOther;  // ERR: refused
  };
  // Columns follow the order of the Row fields. Hole is 0 throughout, even under None, and Raw is
  // the one type refused by dedup size while still charged by transfer size.
  const std::vector<Row> rows = {
      {ChunkType::Hole, 0, 0, 0, 0},        {ChunkType::Raw, L, ERR, ERR, 0}, {ChunkType::New, L, L, ERR, 0},
      {ChunkType::Dup, L, 0, ERR, 0},       {ChunkType::Zero, L, 0, ERR, 0},  {ChunkType::ShortDup, L, L, ERR, 0},
      {ChunkType::ShortZero, L, L, ERR, 0},
  };
  for (const Row& row : rows) {
    const auto name = chunkTypeName(row.type);
    EXPECT_EQ(add_charge_cbt(8192, L, row.type, ChargeInfo::ByTransferSize), row.byTransfer) << name;
    EXPECT_EQ(add_charge_cbt(8192, L, row.type, other), row.byOther) << name;
    // Only the Raw row gets here, which is why the expected message can carry a fixed type number.
    if (row.byDedup == ERR) {
      const auto refused = [&] { add_charge_cbt(8192, L, row.type, ChargeInfo::ByDedupSize); };
      EXPECT_THAT(raisedMessage<ex::InvalidArgument>(refused), Says("Invalid chunk type[0]")) << name;
    } else {
      EXPECT_EQ(add_charge_cbt(8192, L, row.type, ChargeInfo::ByDedupSize), row.byDedup) << name;
    }
    if (row.none == ERR) {
      EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { add_charge_cbt(8192, L, row.type, ChargeInfo::None); }),
                  Says(kNone))
          << name;
    } else {
      EXPECT_EQ(add_charge_cbt(8192, L, row.type, ChargeInfo::None), row.none) << name;
    }
  }
}

TEST(StorageCharge, SegmentsAreChargedPieceByPieceUnderTheRangeInForce) {
  // Short aliases keep the range lists below readable: T charges the full length, D only what
  // deduplication did not save.
  const ChargeInfo::Type T = ChargeInfo::ByTransferSize;
  const ChargeInfo::Type D = ChargeInfo::ByDedupSize;
  struct Case {
    const char* what;
    ChunkType type;
    uint64_t offset, count;
    Ranges ranges;
    uint64_t charged;
  };
  // In the case with ranges at 0, 16384 and 100000 the segment ends at 16384, so the last two
  // never apply and all 4 * 4096 bytes are charged by transfer. In the case at offset 40960 both
  // ranges start earlier, so the last one, T, covers both chunks: 8192. The unknown type takes
  // over at 4096, leaving only the first chunk charged.
  const std::vector<Case> cases = {
      {"dedup, Dup", ChunkType::Dup, 0, 10, {{D, 0}}, 0},
      {"dedup, New", ChunkType::New, 0, 10, {{D, 0}}, 40960},
      {"transfer then dedup, Dup", ChunkType::Dup, 0, 4, {{T, 0}, {D, 8192}}, 8192},
      {"transfer then dedup, New", ChunkType::New, 0, 4, {{T, 0}, {D, 8192}}, 16384},
      {"hole before every range", ChunkType::Hole, 0, 4, {{T, 4096}}, 0},
      {"range beyond the end", ChunkType::Dup, 0, 4, {{T, 0}, {D, 16384}, {D, 100000}}, 16384},
      {"segment after the last range", ChunkType::Dup, 40960, 2, {{D, 0}, {T, 4096}}, 8192},
      {"later range at the same offset wins", ChunkType::Zero, 4096, 3, {{T, 0}, {D, 4096}}, 0},
      {"unknown charge type charges nothing",
       ChunkType::New,
       0,
       2,
       {{T, 0}, {static_cast<ChargeInfo::Type>(3), 4096}},
       4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caculateDeltaSize(segment(c.type, c.offset, c.count), c.ranges), c.charged) << c.what;
  }
}

// Two ways to have no charge type: an empty list, and a first range that starts after the segment
// does.
TEST(StorageCharge, UnchargeableSegmentsAreRefused) {
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { caculateDeltaSize(segment(ChunkType::New, 0, 1), {}); }),
              Says("no charge info"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] {
                // The range begins at 4096, so the piece from 0 to 4096 has no type in force, and
                // the message names offset 0, where that piece starts.
                caculateDeltaSize(segment(ChunkType::New, 0, 4), {{ChargeInfo::ByTransferSize, 4096}});
              }),
              Says("segment's charge type should not be 'None', maybe offset[0] is not include in the charge range"));
}

}  // namespace
}  // namespace DedupEngine
