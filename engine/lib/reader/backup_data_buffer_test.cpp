/*
 * Checks the buffer through a real temporary directory: how ranges merge, where reads stop, what
 * is refused, and how releasing and restarting work. Chunk contents are computed from their file
 * offset, so a read can be compared with the bytes that belong there and not just with its length.
 * The last test covers the trimming, search and byte block helpers without a buffer.
 */
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/repository/compress_type.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DedupEngine::CBT;
using DedupEngine::ChunkInfo;
namespace rd = DedupEngine::reader;
namespace dex = tolvkit::exception::DedupEngine;
namespace tex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;
using Src = CBT::Source;

constexpr uint64_t kC = 4096;

// The plain bytes of the file at offset o, so shifted bytes show.
std::string fileBytes(uint64_t offset, uint64_t len) {
  std::string bytes(len, '\0');
  // One chunk further on, each byte differs by 128, so data shifted by 4096 fails the comparison.
  // The pattern repeats every 8192 bytes.
  for (uint64_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(((offset + i) * 131) >> 5);
  return bytes;
}

// A length other than the default builds a chunk that pushBack must refuse.
ChunkInfo chunkAt(uint64_t offset, uint64_t length = kC) {
  auto data = std::make_unique<char[]>(length);
  const std::string bytes = fileBytes(offset, length);
  std::memcpy(data.get(), bytes.data(), length);
  return ChunkInfo(offset, std::move(data), length);
}

// Gives each test its own directory and an empty buffer. tmp has to be declared before buffer,
// which uses its path when it is built and is destroyed first.
struct BufferFixture : ::testing::Test {
  tolvkit::testing::TempDir tmp;
  rd::BackupDataBuffer buffer{tmp.path(), 7};

  void data(uint64_t offset, uint64_t chunks) {
    for (uint64_t i = 0; i < chunks; ++i) buffer.pushBack(chunkAt(offset + i * kC));
  }
  void zero(uint64_t offset, uint64_t len) { buffer.pushBack(CBT(offset, len, true, Src::None)); }

  // Checks the pieces and that the data bytes are the file's own.
  void expectRead(uint64_t off, uint64_t len, uint32_t budget, const std::vector<CBT>& pieces, uint64_t endOffset) {
    const auto result = buffer.readUntilHole(off, len, budget);
    EXPECT_EQ(std::vector<CBT>(result.cbts.begin(), result.cbts.end()), pieces);
    EXPECT_EQ(result.endOffset, endOffset);
    std::string expected;
    for (const auto& piece : pieces) {
      // Zero pieces add nothing here, because the result holds the data pieces packed one after
      // another.
      if (!piece.isZero) expected += fileBytes(piece.offset, piece.len);
    }
    if (expected.empty()) {
      EXPECT_EQ(result.data, nullptr);
    } else {
      // A failure here leaves this helper but not the calling test.
      ASSERT_NE(result.data, nullptr);
      EXPECT_TRUE(std::string(result.data->get(), result.data->len) == expected);
    }
  }
};

TEST_F(BufferFixture, RangesMergeAndReadsStopAtHoles) {
  data(0, 2);
  zero(8192, 4096);
  data(12288, 1);
  data(20480, 1);  // after a hole at [16384, 20480)
  expectRead(0, 65536, 1 << 20,
             {{0, 8192, false, Src::None}, {8192, 4096, true, Src::None}, {12288, 4096, false, Src::None}}, 16384);
  // The request ends at 11000, so both pieces are cut: 8192 - 1000 = 7192 bytes of data and 11000
  // - 8192 = 2808 of zeros.
  expectRead(1000, 10000, 1 << 20, {{1000, 7192, false, Src::None}, {8192, 2808, true, Src::None}}, 11000);
  expectRead(16384, 8192, 1 << 20, {{20480, 4096, false, Src::None}}, 24576);
  // 24576 is the end of the last range, which no longer belongs to it. Nothing is found and the
  // end offset is that of the request.
  expectRead(24576, 4096, 1 << 20, {}, 28672);
  EXPECT_EQ(buffer.getFirstOffset(14000, 100), (std::pair<bool, uint64_t>{true, 14000}));
  // This request ends exactly at 20480, where the next range starts, so it doesn't reach it; the
  // one below, 904 bytes longer, does.
  EXPECT_EQ(buffer.getFirstOffset(16384, 4096), (std::pair<bool, uint64_t>{false, 0}));
  EXPECT_EQ(buffer.getFirstOffset(16384, 5000), (std::pair<bool, uint64_t>{true, 20480}));
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { zero(20000, 4096); })),
            "cbt offset should be incremental: current's cbt[offset[20480], end offset[24576], is_zero[0], source "
            "from[None]],  add[offset[20000], end offset[24096], is_zero[1], source from[None]]");
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { buffer.readUntilHole(0, 0, 10); })),
            "len should NOT be zero");
}

TEST_F(BufferFixture, DataBudgetCutsDataButNotZeroRanges) {
  data(0, 4);
  zero(16384, 8192);
  data(24576, 1);
  // The budget need not be a multiple of the chunk size: 6000 cuts the second chunk after 1904
  // bytes.
  expectRead(0, 16384, 6000, {{0, 6000, false, Src::None}}, 6000);
  // The budget runs out exactly at the end of the data entry: the zero range after it still comes, data does not.
  expectRead(8192, 65536, 8192, {{8192, 8192, false, Src::None}, {16384, 8192, true, Src::None}}, 24576);
}

TEST_F(BufferFixture, RefusesChunksThatWouldShiftLaterReads) {
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { buffer.pushBack(chunkAt(0, 1500)); })),
            "invalid chunk size: chunk[" + chunkAt(0, 1500).str() + "]");
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>(
                [&] { buffer.pushBack(ChunkInfo(0, DedupEngine::ChunkType::Zero)); })),
            "invalid chunk type: chunk[" + ChunkInfo(0, DedupEngine::ChunkType::Zero).str() + "]");
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { buffer.pushBack(CBT(0, 4096, false, Src::None)); })),
            "invalid CBT type: cbt[offset[0], end offset[4096], is_zero[0], source from[None]]");
  data(0, 2);  // nothing half-recorded from the refusals
  expectRead(0, 8192, 1 << 20, {{0, 8192, false, Src::None}}, 8192);
}

// A chunk that arrived compressed is kept as its plain bytes; a frame that does not give a whole chunk is refused
// before anything is recorded.
TEST_F(BufferFixture, CompressedChunksAreKeptAsTheirPlainBytes) {
  const auto frameOf = [](const std::string& plain) {
    std::string frame(ZSTD_compressBound(plain.size()), '\0');
    // The frame is first sized for the worst case, then cut to the length ZSTD really wrote.
    frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 1));
    return frame;
  };
  const auto compressed = [](uint64_t offset, const std::string& stored) {
    auto data = std::make_unique<char[]>(stored.size());
    std::memcpy(data.get(), stored.data(), stored.size());
    // Empty input is passed as a null pointer, which covers the case of a compressed chunk without
    // bytes.
    ChunkInfo chunk(offset, stored.empty() ? nullptr : std::move(data), stored.size());
    chunk.encoding = static_cast<uint8_t>(DedupEngine::CompressType::ZSTD);
    return chunk;
  };
  std::string repeating(kC, '\0');
  for (uint64_t i = 0; i < kC; ++i) repeating[i] = static_cast<char>(i % 7 + 1);
  // One frame is complete but holds 4095 bytes, one is cut off after 10 bytes, and one is missing.
  // They reach the size check, the ZSTD error and the null case.
  const std::string refused[] = {frameOf(repeating.substr(0, kC - 1)), frameOf(repeating).substr(0, 10), ""};
  for (const std::string& stored : refused) {
    EXPECT_THROW(buffer.pushBack(compressed(0, stored)), tex::DataCorrupt) << stored.size();
  }

  const std::string frame = frameOf(fileBytes(kC, kC));
  // The frame must be shorter than a chunk, or the test could not tell stored frames from stored
  // plain bytes.
  ASSERT_LT(frame.size(), kC);
  data(0, 1);
  buffer.pushBack(compressed(kC, frame));
  // A plain chunk follows the compressed one, so its bytes would show a shift if the frame had
  // been stored as it came. All three must merge into one range.
  data(2 * kC, 1);
  expectRead(0, 3 * kC, 1 << 20, {{0, 3 * kC, false, Src::None}}, 3 * kC);
}

TEST_F(BufferFixture, PunchReleasesTheHeadAndCleanStartsOver) {
  data(0, 4);
  zero(16384, 4096);
  data(20480, 2);
  buffer.punchHole(6000);
  expectRead(0, 4096, 1 << 20, {}, 4096);  // released: no longer found
  // The first entry now starts in the middle of a chunk: 16384 - 6000 = 10384 bytes are left. The
  // request runs to 36000, but the ranges end at 28672.
  expectRead(6000, 30000, 1 << 20,
             {{6000, 10384, false, Src::None}, {16384, 4096, true, Src::None}, {20480, 8192, false, Src::None}}, 28672);
  buffer.punchHole(40000);  // past every entry: the file is released to the end of the last bytes
  // The data at 20480 is stored at 16384, because the zero range before it takes no space in the
  // file. The release went up to 24576, so these bytes are gone.
  EXPECT_EQ(messageTail(raisedMessage<tex::NotFound>([&] { buffer.readUntilHole(20480, 8192, 1 << 20); })),
            "Range exceed: _beginOff[24576], _endOff[24576], offset [16384], end offset[24576]");

  buffer.clean();
  // Offset 0 would be refused as not incremental if clean() had left the old ranges in place.
  data(0, 1);
  expectRead(0, 4096, 1 << 20, {{0, 4096, false, Src::None}}, 4096);
}

TEST(BackupBufferPiecesTest, TrimSearchAndDataWrap) {
  rd::CBTProtected entry(CBT(8192, 8192, false, Src::BackupTemp), 100);
  const auto piece = entry.trim(10000, 1000);
  EXPECT_EQ(static_cast<const CBT&>(piece), CBT(10000, 1000, false, Src::None));
  // The piece starts 10000 - 8192 = 1808 bytes into the entry, whose bytes start at 100. Its
  // source is None although the entry has BackupTemp.
  EXPECT_EQ(piece.dataOff, 1908u);
  entry.ltrim(9000);
  EXPECT_EQ(entry.dataOff, 908u);
  // The entry already starts at 9000, and a cut at its own start is refused.
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { entry.ltrim(9000); })),
            "Range of trim should be in the range of CBT: [9000],  cbt[offset[9000], end offset[16384], is_zero[0], "
            "source from[BackupTemp]]");

  // Holds a hole of 10, two ranges that touch at 30, and a wide hole from 40 to 100, so the cases
  // can land on each kind of border.
  const std::vector<rd::OffsetRange> ranges = {{0, 10}, {20, 30}, {30, 40}, {100, 110}};
  rd::BinarySearchRange search(0, 3, [&](uint64_t i) { return ranges[i]; });
  struct Case {
    uint64_t off, len;
    bool found;
    // Pairs such as 40 + 60 and 40 + 61 differ by one byte: an end of 100 just misses the range
    // that starts there, and 101 reaches it.
    uint64_t index;
  } cases[] = {{5, 1, true, 0},    {10, 5, false, 0}, {10, 11, true, 1}, {35, 1, true, 2},
               {40, 60, false, 0}, {40, 61, true, 3}, {110, 5, false, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(search.search(0, 3, c.off, c.len), (std::pair<bool, uint64_t>{c.found, c.index})) << c.off;
  }

  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([] { rd::DataWrap(0); })), "size should NOT be 0: [0]");
  rd::DataWrap wrap(3);
  std::memcpy(wrap.get(), "abc", 3);
  auto other = std::make_unique<rd::DataWrap>(2);
  std::memcpy(other->get(), "de", 2);
  wrap.append(other);
  EXPECT_EQ(std::string(wrap.get(), wrap.len), "abcde");
  EXPECT_EQ(std::string(other->get(), other->len), "de");
}

}  // namespace
