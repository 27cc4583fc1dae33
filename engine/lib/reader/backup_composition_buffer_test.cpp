#include <gtest/gtest.h>

#include <vector>

#include <tolvdedup-engine/reader/backup_composition_buffer.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/segment_info.h>
#include <tolvkit/testing/raised_message.h>

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::ChunkType;
using DedupEngine::SegmentInfo;
namespace rd = DedupEngine::reader;
namespace dex = tolvkit::exception::DedupEngine;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kCh = 4096;

ChunkAddress addr(uint16_t idx) { return ChunkAddress(1, 42, idx); }
SegmentInfo dup(uint64_t chunk, uint16_t idx, uint64_t count) {
  return SegmentInfo(ChunkType::Dup, chunk * kCh, addr(idx), count);
}
SegmentInfo zeros(uint64_t chunk, uint64_t count) { return SegmentInfo(ChunkType::Zero, chunk * kCh, count); }
ChunkMapRead dataMap(uint64_t chunk, uint16_t idx, uint16_t count) {
  return ChunkMapRead(chunk * kCh, addr(idx), count, 0, false);
}
ChunkMapRead zeroMap(uint64_t chunk, uint32_t count) { return ChunkMapRead(chunk * kCh, count, false); }

struct MapsExpected {
  std::vector<ChunkMapRead> maps;
  uint64_t endOffset;
  uint32_t dataSize;
};

void expectMaps(const rd::BackupCompositionBuffer& buffer, uint64_t off, uint64_t len, uint32_t budget,
                const MapsExpected& expected) {
  const auto result = buffer.readUntilHole(off, len, budget);
  EXPECT_EQ(std::vector<ChunkMapRead>(result.maps.begin(), result.maps.end()), expected.maps) << off << "+" << len;
  EXPECT_EQ(result.endOffset, expected.endOffset) << off << "+" << len;
  EXPECT_EQ(result.dataSize, expected.dataSize) << off << "+" << len;
}

TEST(BackupCompositionBufferTest, SegmentsMergeIntoMaps) {
  rd::BackupCompositionBuffer buffer("/nonexistent");
  buffer.pushBack(dup(0, 10, 2));
  buffer.pushBack(dup(2, 12, 2));  // continues offset and address: grows the map
  buffer.pushBack(zeros(4, 3));    // a zero map after an address map
  buffer.pushBack(zeros(7, 1));    // grows it
  buffer.pushBack(dup(8, 30, 1));  // an address gap: a new map
  expectMaps(buffer, 0, 1 << 20, 1 << 20, {{dataMap(0, 10, 4), zeroMap(4, 4), dataMap(8, 30, 1)}, 9 * kCh, 5 * kCh});
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { buffer.pushBack(dup(8, 31, 1)); })),
            "offset should be incremental [36864], [32768]");
}

TEST(BackupCompositionBufferTest, ReadsStopAtBudgetAndHoles) {
  rd::BackupCompositionBuffer buffer("/nonexistent");
  buffer.pushBack(dup(0, 0, 16));
  buffer.pushBack(zeros(16, 2));
  buffer.pushBack(dup(18, 100, 2));
  buffer.pushBack(dup(30, 200, 2));  // after a hole at chunks [20, 30)
  expectMaps(buffer, 0, 65536, 8192, {{dataMap(0, 0, 2)}, 8192, 8192});
  // The budget ends exactly with the first map: the zero map after it comes, the next address map does not.
  expectMaps(buffer, 0, 1 << 20, 16 * kCh, {{dataMap(0, 0, 16), zeroMap(16, 2)}, 18 * kCh, 16 * kCh});
  // From inside the gap: maps from the next one when it lies in the request, else nothing.
  expectMaps(buffer, 22 * kCh, 10 * kCh, 1 << 20, {{dataMap(30, 200, 2)}, 32 * kCh, 2 * kCh});
  expectMaps(buffer, 22 * kCh, 8 * kCh, 1 << 20, {{}, 30 * kCh, 0});
  EXPECT_EQ(buffer.getFirstOffset(22 * kCh, 10 * kCh), (std::pair<bool, uint64_t>{true, 30 * kCh}));
  EXPECT_EQ(buffer.getFirstOffset(5 * kCh, 1), (std::pair<bool, uint64_t>{true, 5 * kCh}));
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { buffer.readUntilHole(0, 0, 1); })),
            "len should NOT be zero");
}

}  // namespace
