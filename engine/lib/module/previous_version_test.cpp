#include <tolvdedup-engine/module/previous_version.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

constexpr uint64_t kBlock = CHUNK_SIZE;

// A previous version written by the composition writer: chunks 0-3 at bucket 5 index 10,
// a gap over 4-7, zero chunks 8-9, then 10-15 as a run of three chunks of bucket 6 from
// index 8189 repeated once; nothing after 16.
class PreviousVersionTest : public ::testing::Test {
 protected:
  PreviousVersionTest() {
    CompositionWrite writer(root(), 4, 9);
    head_ = writer.start(1);
    writer.step(ChunkMapRead(0, ChunkAddress(1, 5, 10), 4, 0, false));
    writer.step(ChunkMapRead(8 * kBlock, 2, false));
    writer.step(ChunkMapRead(10 * kBlock, ChunkAddress(1, 6, 8189), 3, 1, false));
    Json::Value attributes(Json::objectValue);
    attributes["path"] = "/previous";
    writer._end(true, attributes);
  }

  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }

  // The reader on first use, counting how often the cursor asks for it.
  CompositionReaderFn readerFn() {
    return [this]() -> CompositionRead& {
      ++asked_;
      if (!reader_) {
        reader_ = std::make_unique<CompositionRead>(root(), 4, 9, false, false, false);
        reader_->prepare(head_);
      }
      return *reader_;
    };
  }

  tolvkit::testing::TempDir dir_;
  uint64_t head_ = 0;
  std::unique_ptr<CompositionRead> reader_;
  int asked_ = 0;
};

TEST_F(PreviousVersionTest, ChunkCursorFollowsMapsGapsAndZeros) {
  PreviousChunkCursor cursor;
  const CompositionReaderFn reader = readerFn();
  struct Step {
    uint64_t block;
    bool found;
    bool zero;
    ChunkAddress address;
  };
  const ChunkAddress none;
  for (const Step& s :
       {Step{0, true, false, ChunkAddress(1, 5, 10)}, Step{3, true, false, ChunkAddress(1, 5, 13)},
        Step{5, false, false, none}, Step{6, false, false, none}, Step{9, true, true, none},
        Step{10, true, false, ChunkAddress(1, 6, 8189)}, Step{12, true, false, ChunkAddress(1, 6, 8191)},
        Step{13, true, false, ChunkAddress(1, 6, 8189)}, Step{15, true, false, ChunkAddress(1, 6, 8191)},
        Step{40, false, false, none}}) {
    SCOPED_TRACE(s.block);
    const int askedBefore = asked_;
    const PreviousChunkCursor::Answer answer = cursor.getSrcAddress(s.block * kBlock, reader);
    EXPECT_EQ(answer.found, s.found);
    EXPECT_EQ(answer.zero, s.zero);
    if (s.found && !s.zero) {
      EXPECT_EQ(answer.address, s.address);
    }
    // Inside the held map, and in the gap before the map read after a miss, the
    // composition is not consulted.
    if (s.block == 3 || s.block == 6 || s.block == 12 || s.block == 13 || s.block == 15) {
      EXPECT_EQ(asked_, askedBefore);
    }
  }
}

TEST_F(PreviousVersionTest, BucketCursorAnswersOncePerMap) {
  PreviousBucketCursor cursor;
  const CompositionReaderFn reader = readerFn();
  EXPECT_EQ(cursor.getSrcAddrID(kBlock, reader), ChunkAddress(1, 5, 0).getAddrID());
  EXPECT_EQ(cursor.nextOffset(), 4 * kBlock);
  EXPECT_EQ(
      tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::DedupEngine::DedupException>(
          [&] { cursor.getSrcAddrID(2 * kBlock, reader); })),
      "invalid workflow[8192][16384]");
  EXPECT_EQ(cursor.getSrcAddrID(5 * kBlock, reader), std::nullopt);
  EXPECT_EQ(cursor.nextOffset(), 8 * kBlock);
  EXPECT_EQ(cursor.getSrcAddrID(8 * kBlock, reader), std::nullopt);
  EXPECT_EQ(cursor.nextOffset(), 10 * kBlock);
  EXPECT_EQ(cursor.getSrcAddrID(11 * kBlock, reader), ChunkAddress(1, 6, 0).getAddrID());
  EXPECT_EQ(cursor.nextOffset(), 16 * kBlock);
  EXPECT_EQ(cursor.getSrcAddrID(20 * kBlock, reader), std::nullopt);
  EXPECT_EQ(cursor.nextOffset(), UINT64_MAX);
}

}  // namespace
}  // namespace DedupEngine
