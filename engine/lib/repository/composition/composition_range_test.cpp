/*
 * Checks convertOffsetToChunkmap against one small record written to a temporary directory. The
 * record holds a plain run, a hole, a zero run and a repeated run, so the ranges can begin and end
 * inside each kind. The fixture writes it once, and each conversion opens and prepares its own
 * reader at the saved head offset.
 */
#include <tolvdedup-engine/repository/composition_range.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/util/chunk_map.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using tolvkit::testing::raisedMessage;

constexpr uint64_t K = CHUNK_SIZE;

// `repeat` counts the rounds after the first: run(14, 40, 2, 2) covers 2 * 3 = 6 chunks, 14 to 19.
ChunkMapRead run(uint64_t chunk, uint16_t index, uint16_t count, uint16_t repeat = 0) {
  return ChunkMapRead(chunk * K, ChunkAddress(1, 7, index), count, repeat, false);
}
ChunkMapRead zeros(uint64_t chunk, uint32_t count) { return ChunkMapRead(chunk * K, count, false); }

// One record: chunks 0-3 at 7/10, a hole at 4-5, 6-13 zero, 14-19 run 7/40 of 2 chunks
// three times, 20-21 at 7/60.
class CompositionRangeTest : public ::testing::Test {
 protected:
  CompositionRangeTest() {
    fs::create_directories(root().posix_str());
    CompositionWrite writer(root(), 1, 2);
    head_ = writer.start(0);
    for (const ChunkMapRead& map : record()) writer.step(map);
    // The record is ended here, before a test opens a reader on it.
    writer._end(true, Json::Value(Json::objectValue));
  }
  static std::vector<ChunkMapRead> record() { return {run(0, 10, 4), zeros(6, 8), run(14, 40, 2, 2), run(20, 60, 2)}; }
  tolvkit::Path root() const { return tolvkit::Path(dir_.file("comp")); }

  std::vector<ChunkMapRead> convert(uint64_t start, uint64_t end) {
    // A new reader for each range, so no case depends on where the one before it stopped.
    CompositionRead reader(root(), 1, 2, false, true);
    reader.prepare(head_);
    return convertOffsetToChunkmap(reader, start, end);
  }

  tolvkit::testing::TempDir dir_;
  uint64_t head_ = 0;
};

TEST_F(CompositionRangeTest, TheRangeIsCutOutOfTheMaps) {
  struct Case {
    uint64_t start, end;  // in chunks
    std::vector<ChunkMapRead> expected;
  };
  // In 15..19 the repeated run falls into three pieces: chunk 15 is the second chunk of round one
  // (index 41), 16-17 are the whole of round two, and 18 is the first chunk of round three (index
  // 40 again).
  const Case cases[] = {
      {0, 22, record()},
      {1, 3, {run(1, 11, 2)}},
      {2, 8, {run(2, 12, 2), zeros(6, 2)}},
      {4, 6, {}},             // inside the hole
      {5, 7, {zeros(6, 1)}},  // from the hole on: the map after it
      {3, 21, {run(3, 13, 1), zeros(6, 8), run(14, 40, 2, 2), run(20, 60, 1)}},
      {15, 19, {run(15, 41, 1), run(16, 40, 2), run(18, 40, 1)}},  // a repeated map split
      {22, 30, {}},                                                // beyond the record
      {9, 9, {}},                                                  // empty range
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert(c.start * K, c.end * K), c.expected) << c.start << ".." << c.end;
  }
}

TEST_F(CompositionRangeTest, RangesMustBeOrderedAndAligned) {
  // Both offsets are aligned here, so only their order can be refused; the two calls below are
  // ordered and each has one unaligned end.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { convert(4096, 0); }),
              EndsWith(" Invalid offset[4096][0] to convert to chunk map"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { convert(100, 8192); }),
              EndsWith(" Offset not aligned:[100][8192]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { convert(0, 4097); }), EndsWith(" Offset not aligned:[0][4097]"));
}

}  // namespace
}  // namespace DedupEngine
