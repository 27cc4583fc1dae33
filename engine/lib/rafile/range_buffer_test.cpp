/*
 * Runs RangeBuffer against a made-up image that logs each source read and each dumped segment, so
 * a test can see which segments left, in what order, and how they were completed. The callbacks
 * made by make() point back to the RangeImage, which is why each test declares the image before
 * the buffer. Failures are switched on through the image's fields between calls. Tests of eviction
 * and failure mostly use a few segments, while some run at the full default size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/rafile/segment_data.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

namespace {

using DedupEngine::DataRangeList;
using DedupEngine::DataSrcType;
using DedupEngine::RangeBuffer;
using DedupEngine::SEGDATA_SIZE;
using DedupEngine::SegmentData;

// 128 MiB in segments of 4096 bytes gives 32768.
constexpr uint64_t kSegments = DedupEngine::RANGE_BUFFER_SIZE / SEGDATA_SIZE;
// The capacity of the tests that do not need the full buffer.
constexpr uint64_t kFew = 8;

// The image the buffer completes segments from, and what its dump callback received.
struct RangeImage {
  std::vector<std::pair<uint64_t, size_t>> reads;
  std::vector<uint64_t> dumped;
  std::vector<std::string> dumpedBytes;
  bool failDump = false;
  // The callback throws once this many segments were accepted; SIZE_MAX turns that off.
  size_t dumpsBeforeFailure = SIZE_MAX;

  // The pattern repeats every 19 bytes, which does not divide 4096, so neighbouring segments
  // differ: offset 0 gives 'A' and offset 4096 gives 'L'. It yields only 'A' to 'S', never the
  // lower-case letters and digits the tests write.
  static char byteAt(uint64_t offset) { return static_cast<char>('A' + offset % 19); }

  RangeBuffer make(RangeBuffer::Pop pop, bool withDump = true, uint64_t segments = kSegments) {
    auto source = [this](uint64_t offset, char* buf, size_t length) {
      reads.emplace_back(offset, length);
      for (size_t i = 0; i < length; ++i) buf[i] = byteAt(offset + i);
      return std::pair<size_t, DataRangeList>(length, {{offset, length, DataSrcType::LastVersion}});
    };
    RangeBuffer::SegmentCallback onDump;
    if (withDump) {
      onDump = [this](SegmentData& seg) {
        // Thrown before anything is recorded, so dumped lists only accepted segments.
        if (failDump || dumped.size() >= dumpsBeforeFailure) throw std::runtime_error("engine refused");
        dumped.push_back(seg.getStart());
        // The bytes of the first few only: a full buffer is 128 MiB.
        if (dumpedBytes.size() < 4) dumpedBytes.emplace_back(seg.getData(), seg.getLength());
      };
    }
    // The holder can be null because the source answers the reads here.
    return RangeBuffer(nullptr, onDump, {}, source, pop, segments * SEGDATA_SIZE);
  }
};

// One byte written at the start of each of the first `count` segments.
void fillSegments(RangeBuffer& buffer, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) buffer.write(i * SEGDATA_SIZE, "w", 1);
}

TEST(RangeBufferTest, BeginPopsTheLowestAndRefusesBelowIt) {
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::Begin);
  fillSegments(buffer, kSegments - 1);
  buffer.write(5 * SEGDATA_SIZE, "early", 5);  // not yet full: nothing refused
  EXPECT_EQ(buffer.getCurrentOff(), 0U);
  // The segments already present are rewritten in place and only the last one is new, so the
  // buffer becomes exactly full without a pop.
  fillSegments(buffer, kSegments);
  EXPECT_EQ(buffer.size(), kSegments);
  EXPECT_EQ(buffer.getCurrentOff(), 0U);
  EXPECT_TRUE(image.dumped.empty());

  image.reads.clear();
  // One segment too many: segment 0 leaves, and as only its byte 0 was written, the source
  // supplies the 4095 bytes from offset 1.
  buffer.write(kSegments * SEGDATA_SIZE, "n", 1);
  EXPECT_EQ(image.dumped, std::vector<uint64_t>{0});
  EXPECT_EQ(image.reads, (std::vector<std::pair<uint64_t, size_t>>{{1, 4095}}));  // completed from the source
  EXPECT_EQ(image.dumpedBytes[0][0], 'w');
  EXPECT_EQ(image.dumpedBytes[0][1], RangeImage::byteAt(1));
  EXPECT_EQ(buffer.getCurrentOff(), SEGDATA_SIZE);
  EXPECT_EQ(buffer.size(), kSegments);

  using tolvkit::testing::messageTail;
  using tolvkit::testing::raisedMessage;
  char out[4];
  // Offset 100 lies in segment 0, which was handed on, so neither a write nor a read may reach it
  // any more.
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { buffer.write(100, "x", 1); })),
            "[bug] write before currentOff[4096] off[100]");
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { buffer.read(100, out, 4); })),
            "[bug] read before currentOff[4096] off[100]");
}

TEST(RangeBufferTest, SegmentWhoseDumpFailsStaysBuffered) {
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::Begin, true, kFew);
  fillSegments(buffer, kFew);
  buffer.write(100, "precious", 8);

  image.failDump = true;
  // Room for the new segment needs segment 0 to leave; its callback throws, so segment 0 goes back
  // and the new one is not created.
  EXPECT_THROW(buffer.write(kFew * SEGDATA_SIZE, "n", 1), std::runtime_error);
  EXPECT_EQ(buffer.size(), kFew);
  EXPECT_EQ(buffer.getCurrentOff(), 0U);
  char out[8];
  buffer.read(100, out, 8);
  EXPECT_EQ(std::string(out, 8), "precious");

  // The retried write hands the same bytes to the engine.
  image.failDump = false;
  buffer.write(kFew * SEGDATA_SIZE, "n", 1);
  ASSERT_EQ(image.dumped, std::vector<uint64_t>{0});
  EXPECT_EQ(image.dumpedBytes[0].substr(100, 8), "precious");
  EXPECT_EQ(buffer.getCurrentOff(), SEGDATA_SIZE);

  // The same holds while the buffer is emptied.
  image.failDump = true;
  // The very first callback throws, so all eight segments, now 1 to 8, are still there.
  EXPECT_THROW(buffer.dump(), std::runtime_error);
  EXPECT_EQ(buffer.size(), kFew);
  image.failDump = false;
  buffer.dump();
  EXPECT_EQ(buffer.size(), 0U);
  // Segment 0 went out with the retried write and segments 1 to 8 with the dump, nine in all; the
  // mark ends behind segment 8, at 9 * 4096 = 36864.
  EXPECT_EQ(image.dumped.size(), kFew + 1);
  EXPECT_EQ(buffer.getCurrentOff(), (kFew + 1) * SEGDATA_SIZE);
}

// A dump that fails part way keeps the segments not yet handed on; new segments take the room
// of those that left, and the next dump hands every segment on once.
TEST(RangeBufferTest, DumpFailingPartWayLeavesRoomForNewSegments) {
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::Begin, true, kFew);
  fillSegments(buffer, kFew);
  image.dumpsBeforeFailure = 3;
  EXPECT_THROW(buffer.dump(), std::runtime_error);
  // Segments 0, 1 and 2 were accepted and segment 3 was refused and put back, which leaves five.
  EXPECT_EQ(buffer.size(), kFew - 3);

  image.dumpsBeforeFailure = SIZE_MAX;
  // Segments 8, 9 and 10 fill the three free places exactly, so these writes pop nothing.
  for (uint64_t i = kFew; i < kFew + 3; ++i) buffer.write(i * SEGDATA_SIZE, "n", 1);
  EXPECT_EQ(buffer.size(), kFew);
  buffer.dump();
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_EQ(image.dumped.size(), kFew + 3);
  // Ascending order without gaps or repeats shows that the refused attempt at segment 3 neither
  // lost nor doubled it.
  for (uint64_t i = 0; i < kFew + 3; ++i) EXPECT_EQ(image.dumped[i], i * SEGDATA_SIZE);

  // After a dump the buffer fills up to its capacity again.
  for (uint64_t i = 0; i < kFew; ++i) buffer.write((kFew + 3 + i) * SEGDATA_SIZE, "m", 1);
  // The writes start at segment 11 because the dump left the mark just behind segment 10; anything
  // lower would be refused.
  EXPECT_EQ(buffer.size(), kFew);
}

TEST(RangeBufferTest, LruPopsTheLeastRecentlyUsedAndRefusesNothing) {
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::LRU, true, kFew);
  fillSegments(buffer, kFew);
  char out[1];
  buffer.read(0, out, 1);                  // segment 0 becomes the newest
  buffer.write(SEGDATA_SIZE + 1, "u", 1);  // and then segment 1
  // After the two touches the order from oldest to newest is 2, 3, 4, 5, 6, 7, 0, 1, so the three
  // new segments push out 2, 3 and 4.
  buffer.write(kFew * SEGDATA_SIZE, "a", 1);
  buffer.write((kFew + 1) * SEGDATA_SIZE, "b", 1);
  buffer.write((kFew + 2) * SEGDATA_SIZE, "c", 1);
  EXPECT_EQ(image.dumped, (std::vector<uint64_t>{2 * SEGDATA_SIZE, 3 * SEGDATA_SIZE, 4 * SEGDATA_SIZE}));
  // Evictions under LRU leave the mark at 0; only dump() moves it there.
  EXPECT_EQ(buffer.getCurrentOff(), 0U);
  // Segment 2 was pushed out earlier and returns as a new segment, which costs segment 5, by now
  // the oldest.
  buffer.write(2 * SEGDATA_SIZE, "back", 4);  // below everything: accepted
  EXPECT_EQ(image.dumped.back(), 5 * SEGDATA_SIZE);
}

TEST(RangeBufferTest, WithoutDumpCallbackPoppedSegmentsAreDropped) {
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::Begin, false, kFew);
  fillSegments(buffer, kFew + 1);
  // Completing a segment serves only the callback, so dropping one must not read the image.
  EXPECT_TRUE(image.reads.empty());
  EXPECT_EQ(buffer.size(), kFew);
  // The mark moves although nothing was handed on, since segment 0 is gone all the same.
  EXPECT_EQ(buffer.getCurrentOff(), SEGDATA_SIZE);
}

TEST(RangeBufferTest, WritesAndReadsSplitAtSegmentEnds) {
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::Begin);
  // Six bytes land at the end of segment 0 and four at the start of the next.
  buffer.write(4090, "0123456789", 10);
  EXPECT_EQ(buffer.size(), 2U);

  std::string out(SEGDATA_SIZE + 100, '\0');
  auto [count, list] = buffer.read(4000, out.data(), out.size());
  EXPECT_EQ(count, out.size());
  // The read covers 4000 to 8196 and touches three segments: 90 + 6 + 4 + 4092 + 4 = 4196 bytes.
  // The written bytes show up as two ranges because each segment reports its own.
  EXPECT_EQ(list, (DataRangeList{{4000, 90, DataSrcType::LastVersion},
                                 {4090, 6, DataSrcType::WriteBuffer},
                                 {4096, 4, DataSrcType::WriteBuffer},
                                 {4100, 4092, DataSrcType::LastVersion},
                                 {8192, 4, DataSrcType::LastVersion}}));
  EXPECT_EQ(out.substr(90, 10), "0123456789");
  // Index 4195 is the last byte of the result, read at 4000 + 4195 = 8195 from a segment that is
  // not buffered.
  EXPECT_EQ(out[99 + SEGDATA_SIZE], RangeImage::byteAt(8195));
  EXPECT_EQ(buffer.size(), 2U);  // the read of the missing segment created nothing
}

TEST(RangeBufferTest, DumpEmptiesInPolicyOrder) {
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::Begin);
  // Dumping an empty buffer is allowed and leaves the mark where it was.
  buffer.dump();
  EXPECT_EQ(buffer.getCurrentOff(), 0U);
  // Written in descending order, so the ascending dump shows the policy and not the order of
  // arrival.
  buffer.write(8192, "b", 1);
  buffer.write(4096, "a", 1);
  buffer.dump();
  EXPECT_EQ(image.dumped, (std::vector<uint64_t>{4096, 8192}));
  EXPECT_EQ(buffer.getCurrentOff(), 12288U);
  EXPECT_EQ(buffer.size(), 0U);

  // The end is exclusive: an offset already on a boundary gives the next one, and 8191 still
  // belongs to the segment at 4096.
  EXPECT_EQ(DedupEngine::alignment_to_segdata_end(8192), 12288U);
  EXPECT_EQ(DedupEngine::alignment_to_segdata_start(8191), 4096U);
  // A value outside the known policies reaches the default branch of the constructor.
  EXPECT_THROW(RangeBuffer(nullptr, {}, {}, {}, static_cast<RangeBuffer::Pop>(2)), tolvkit::exception::InvalidArgument);
}

TEST(RangeBufferTest, CapacityIsAPositiveMultipleOfASegment) {
  using tolvkit::testing::messageTail;
  using tolvkit::testing::raisedMessage;
  // The last value is 6144, one and a half segments; it and 4097 are large enough for a segment
  // but leave a remainder.
  for (const uint64_t capacity : {uint64_t{0}, uint64_t{1}, SEGDATA_SIZE - 1, SEGDATA_SIZE + 1, 3 * SEGDATA_SIZE / 2}) {
    for (const RangeBuffer::Pop pop : {RangeBuffer::Pop::Begin, RangeBuffer::Pop::LRU}) {
      const auto make = [&] { RangeBuffer(nullptr, {}, {}, {}, pop, capacity); };
      EXPECT_EQ(
          messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(make)),
          "range buffer capacity[" + std::to_string(capacity) + "] is not a positive multiple of SEGDATA_SIZE[4096]")
          << capacity;
    }
  }
  // One segment is a buffer too: each new segment drains the one before.
  RangeImage image;
  RangeBuffer buffer = image.make(RangeBuffer::Pop::Begin, true, 1);
  fillSegments(buffer, 3);
  // Segment 1 pushes out segment 0 and segment 2 pushes out segment 1, so segment 2 alone remains
  // and the mark stands at its start, 8192.
  EXPECT_EQ(image.dumped, (std::vector<uint64_t>{0, SEGDATA_SIZE}));
  EXPECT_EQ(buffer.getCurrentOff(), 2 * SEGDATA_SIZE);
  EXPECT_EQ(buffer.size(), 1U);
}

}  // namespace
