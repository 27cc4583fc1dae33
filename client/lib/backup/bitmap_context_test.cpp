#include <korvi-daemon/backup/bitmap_context.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <korvi-daemon/backup/bad_cluster.h>
#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using Bytes = std::vector<uint8_t>;

class BitmapLog : public korvi::testing::LogCapture {
 public:
  BitmapLog() : LogCapture(Logger::DEFAULT_NAME, {"bitmap_context"}) {}
};

BitmapContext bitmapOf(Bytes bytes, uint64_t blockSize) {
  BitmapContext ctx;
  EXPECT_EQ(ctx.initialize(std::move(bytes), blockSize), 0);
  return ctx;
}

Bytes bytesOf(const BitmapContext& ctx) {
  const uint8_t* data = ctx.getBitmap();
  return data == nullptr ? Bytes{} : Bytes(data, data + ctx.getBitmapLength());
}

constexpr const char* kBeyondLine = "is greater than that in bitmap";

TEST(BitmapContextTest, CombinesBytewiseKeepingTheLongerTail) {
  struct Case {
    Bytes left, right;
    bool isAnd;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {{0x0F}, {0xF0, 0x33}, true, {0x00, 0x33}},
      {{0x0F}, {0xF0, 0x33}, false, {0xFF, 0x33}},
      {{0xF0, 0x33}, {0x0F}, true, {0x00, 0x33}},
      {{0xF0, 0x33}, {0x0F}, false, {0xFF, 0x33}},
      {{}, {0x5A}, true, {0x5A}},
  };
  for (const Case& c : cases) {
    BitmapContext left = bitmapOf(c.left, 4096);
    const BitmapContext right = bitmapOf(c.right, 4096);
    if (c.isAnd) {
      left.andBitmap(right);
    } else {
      left.orBitmap(right);
    }
    EXPECT_EQ(bytesOf(left), c.expected) << (c.isAnd ? "AND" : "OR") << " case " << (&c - cases.data());
    EXPECT_EQ(bytesOf(right), c.right) << "the other bitmap is left alone";
    EXPECT_EQ(left.getBlockSize(), 4096u);
  }
}

TEST(BitmapContextTest, AnswersWhetherARangeTouchesAMarkedBlock) {
  struct Case {
    Bytes bitmap;
    uint64_t offset, length;
    bool meaningful, beyondLine;
  };
  const std::vector<Case> cases = {
      {{0x01}, 0, 1, true, false},        {{0x01}, 4096, 4096, false, false},
      {{0x01}, 4095, 2, true, false},      // reaches into block 0 from before block 1
      {{0x80}, 28672, 4096, true, false},  // the last bit
      {{0x01}, 32768, 1, true, true},      // past the bitmap
      {{0x00}, 0, 32768, false, false},    // ends exactly at the last bit
      {{0x00}, 0, 32769, true, true},      // one byte past it
      {{0x01}, 0, 0, false, false},        // an empty range touches nothing
  };
  for (const Case& c : cases) {
    BitmapLog log;
    const BitmapContext ctx = bitmapOf(c.bitmap, 4096);
    EXPECT_EQ(ctx.isIntervalMeaningful(c.offset, c.length), c.meaningful) << c.offset << "+" << c.length;
    EXPECT_EQ(log.contains(kBeyondLine), c.beyondLine) << c.offset << "+" << c.length << "\n" << log.text();
  }
  BitmapLog log;
  EXPECT_TRUE(bitmapOf({0x01}, 4096).isIntervalMeaningful(32768, 1));
  EXPECT_TRUE(log.contains("[INFO]"));
  EXPECT_TRUE(log.contains("request block 32768 1 is greater than that in bitmap (length 1)"));
}

TEST(BitmapContextTest, ResizesToAnotherBlockSize) {
  struct Case {
    Bytes bitmap;
    uint64_t from, to;
    Bytes expected;
    size_t beyondLines;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x80}, 4096, 8192, {0x81}, 0},
      {{0x01}, 4096, 1024, {0x0F, 0x00, 0x00, 0x00}, 0},
      {{0x01}, 4096, 12288, {0xFD}, 6},
      {{0x00, 0x02}, 4096, 4096, {0x00, 0x02}, 0},
      {{}, 4096, 512, {}, 0},
  };
  for (const Case& c : cases) {
    BitmapLog log;
    BitmapContext ctx = bitmapOf(c.bitmap, c.from);
    ctx.resizeBlockSize(c.to);
    EXPECT_EQ(bytesOf(ctx), c.expected) << c.from << " -> " << c.to;
    EXPECT_EQ(ctx.getBlockSize(), c.to);
    EXPECT_EQ(log.count(kBeyondLine), c.beyondLines) << c.from << " -> " << c.to << "\n" << log.text();
  }
}

TEST(BitmapContextTest, ZeroBlockSizeNeitherDividesNorChangesTheBitmap) {
  BitmapLog log;
  BitmapContext fresh;
  EXPECT_EQ(fresh.getBlockSize(), 0u);
  EXPECT_EQ(fresh.getBitmapLength(), 0u);
  EXPECT_TRUE(fresh.isIntervalMeaningful(0, 4096));
  EXPECT_EQ(log.count("[ERROR]"), 1u) << log.text();

  BitmapContext unsized = bitmapOf({0x00, 0x01}, 0);
  EXPECT_TRUE(unsized.isIntervalMeaningful(0, 1));
  unsized.resizeBlockSize(4096);
  EXPECT_EQ(bytesOf(unsized), (Bytes{0x00, 0x01}));
  EXPECT_EQ(unsized.getBlockSize(), 0u);

  BitmapContext sized = bitmapOf({0x01}, 4096);
  sized.resizeBlockSize(0);
  EXPECT_EQ(bytesOf(sized), Bytes{0x01});
  EXPECT_EQ(sized.getBlockSize(), 4096u);
  EXPECT_EQ(log.count("[ERROR]"), 4u) << log.text();
}

TEST(BitmapContextTest, MeaningfulPercentageAndCopies) {
  EXPECT_DOUBLE_EQ(bitmapOf({0xFF, 0x00}, 4096).getMeaningfulPercentage(), 0.5);
  EXPECT_DOUBLE_EQ(bitmapOf({0x01, 0x80, 0x00, 0x03}, 4096).getMeaningfulPercentage(), 4.0 / 32.0);
  EXPECT_DOUBLE_EQ(BitmapContext().getMeaningfulPercentage(), 1.0);

  const BitmapContext original = bitmapOf({0x0F}, 4096);
  BitmapContext copy = original;
  copy.orBitmap(bitmapOf({0xF0}, 4096));
  EXPECT_EQ(bytesOf(original), Bytes{0x0F});
  EXPECT_EQ(bytesOf(copy), Bytes{0xFF});
}

TEST(BitmapContextTest, DumpsTheRawBytesOrReportsTheSystemError) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("bitmap");
  {
    std::ofstream old(path);
    old << "an older and longer content";
  }
  const Bytes bytes = {0x00, 0xA5, 0xFF};
  EXPECT_EQ(bitmapOf(bytes, 4096).dumpToFile(path), 0);
  const std::string written = tolvkit::testing::readFile(path);
  EXPECT_EQ(Bytes(written.begin(), written.end()), bytes);

  BitmapLog log;
  const std::string unopenable = dir.file("missing-folder/bitmap");
  EXPECT_EQ(bitmapOf(bytes, 4096).dumpToFile(unopenable), -1);
  EXPECT_TRUE(log.contains("Failed to open file '" + unopenable + "', " + std::to_string(ENOENT))) << log.text();
}

TEST(BadClusterInIntervalTest, CutsRunsToTheRange) {
  struct Case {
    std::list<ClusterRun> runs;
    uint64_t start, length;
    std::list<ClusterRun> expected;
  };
  const std::vector<Case> cases = {
      {{{10, 5}, {30, 10}}, 12, 20, {{12, 3}, {30, 2}}},
      {{{2, 10}, {32, 4}}, 12, 20, {}},                  // ends just before, starts just after
      {{{2, 11}, {31, 4}}, 12, 20, {{12, 1}, {31, 1}}},  // one cluster each side
      {{{40, 3}, {0, 100}}, 12, 20, {{12, 20}}},         // order kept, a covering run cut to the range
      {{{12, 0}, {0, 0}}, 12, 20, {}},                   // empty runs
      {{{10, 5}}, 12, 0, {}},                            // empty range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getBadClusterInInterval(c.runs, c.start, c.length), c.expected) << "case " << (&c - cases.data());
  }
}

}  // namespace
