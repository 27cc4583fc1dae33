/*
 * Exercises segments through the factory, with an in-memory source that records its calls and can
 * deliver too little. The recorded calls show which gaps were fetched, the written ranges show
 * what the segment holds as valid, and the returned lists show the origin of each piece. Later
 * tests dump segments to a temporary file, damage it and load them again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include <tolvdedup-engine/rafile/segment_data.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DedupEngine::DataRange;
using DedupEngine::DataRangeList;
using DedupEngine::DataSrcType;
using DedupEngine::SEGDATA_SIZE;
using DedupEngine::SegmentData;
using DedupEngine::SegmentDataFactory;
using Ranges = std::map<uint64_t, uint64_t>;

// An image in memory whose reads are recorded; it answers with one LastVersion range.
struct SegmentImageSource {
  std::vector<std::pair<uint64_t, size_t>> calls;
  // How many bytes each call falls short of what was asked.
  size_t shortBy = 0;

  // The period of 23 does not divide 4096, so neighbouring segments start with different letters:
  // offset 0 gives 'a' and 4096 gives 'c'. Data read from the wrong segment then shows.
  static char byteAt(uint64_t offset) { return static_cast<char>('a' + offset % 23); }

  DedupEngine::DataSource source() {
    return [this](uint64_t offset, char* buf, size_t length) {
      calls.emplace_back(offset, length);
      // The inner minimum keeps the unsigned subtraction from wrapping when shortBy exceeds the
      // length.
      const size_t count = length - std::min(shortBy, length);
      for (size_t i = 0; i < count; ++i) buf[i] = byteAt(offset + i);
      return std::pair<size_t, DataRangeList>(count, {{offset, count, DataSrcType::LastVersion}});
    };
  }
};

std::unique_ptr<SegmentData> newSegment(uint64_t start) {
  return SegmentDataFactory::createWriteSegmentData(start, SEGDATA_SIZE, DataSrcType::WriteBuffer);
}

TEST(SegmentDataTest, WritesMergeOnlyOverlappingRanges) {
  auto seg = newSegment(0);
  const std::string bytes(200, 'x');
  seg->write(100, bytes.data(), 100);
  // Starts exactly where the first write ended: the two ranges touch but stay separate.
  seg->write(200, bytes.data(), 100);
  EXPECT_EQ(seg->getWrittenRanges(), (Ranges{{100, 200}, {200, 300}}));
  // Overlaps the second half of one range and the first half of the other, which joins all three.
  seg->write(150, std::string(100, 'y').data(), 100);
  EXPECT_EQ(seg->getWrittenRanges(), (Ranges{{100, 300}}));
  EXPECT_EQ(std::string(seg->getData() + 100, 200),
            std::string(50, 'x') + std::string(100, 'y') + std::string(50, 'x'));

  // A zero-length write at the very end is accepted and changes nothing.
  seg->write(SEGDATA_SIZE, bytes.data(), 0);
  EXPECT_EQ(seg->getWrittenRanges(), (Ranges{{100, 300}}));
}

TEST(SegmentDataTest, ReadAsksTheSourceOnlyForGaps) {
  auto seg = newSegment(8192);
  // Leaves a gap of 1000 bytes before the written range and one of 2096 after it, up to the
  // segment's end at 12288.
  seg->write(8192 + 1000, std::string(1000, 'w').data(), 1000);
  SegmentImageSource image;
  std::string out(SEGDATA_SIZE, '\0');
  auto [count, list] = seg->read(8192, out.data(), SEGDATA_SIZE, image.source());

  EXPECT_EQ(count, SEGDATA_SIZE);
  EXPECT_EQ(image.calls, (std::vector<std::pair<uint64_t, size_t>>{{8192, 1000}, {10192, 2096}}));
  EXPECT_EQ(list, (DataRangeList{{8192, 1000, DataSrcType::LastVersion},
                                 {9192, 1000, DataSrcType::WriteBuffer},
                                 {10192, 2096, DataSrcType::LastVersion}}));
  // After the read the gaps count as valid too, merged with the written range into one.
  EXPECT_EQ(seg->getWrittenRanges(), (Ranges{{8192, 12288}}));
  EXPECT_EQ(out.substr(1000, 1000), std::string(1000, 'w'));
  // The first and last bytes check that each gap's data landed at its own place in the segment.
  EXPECT_EQ(out[0], SegmentImageSource::byteAt(8192));
  EXPECT_EQ(out[4095], SegmentImageSource::byteAt(12287));

  // Everything is valid now: no further call, and the range reported is the segment's.
  image.calls.clear();
  auto [again, ranges] = seg->read(8192 + 1500, out.data(), 100, image.source());
  EXPECT_EQ(again, 100U);
  EXPECT_TRUE(image.calls.empty());
  // The list is not clipped to the 100 bytes asked for. It also reports the whole range as
  // WriteBuffer, because the ranges do not record which bytes once came from the source.
  EXPECT_EQ(ranges, (DataRangeList{{8192, 4096, DataSrcType::WriteBuffer}}));
}

// Only the 100 bytes asked for are fetched and marked valid; the rest of the segment stays a gap.
TEST(SegmentDataTest, ReadOfAnEmptySegmentRecordsOnlyTheSpan) {
  auto seg = newSegment(0);
  SegmentImageSource image;
  char out[100];
  auto [count, list] = seg->read(3000, out, 100, image.source());
  EXPECT_EQ(count, 100U);
  EXPECT_EQ(image.calls, (std::vector<std::pair<uint64_t, size_t>>{{3000, 100}}));
  EXPECT_EQ(list, (DataRangeList{{3000, 100, DataSrcType::LastVersion}}));
  EXPECT_EQ(seg->getWrittenRanges(), (Ranges{{3000, 3100}}));
}

TEST(SegmentDataTest, ShortSourceFailsAndLeavesTheRanges) {
  struct Case {
    uint64_t written;  // a valid range [written, written + 10) beforehand, or none when 0
    const char* message;
  };
  // The two cases take the two paths of the fill: with no overlapping range the whole span is one
  // call, so 4095 of 4096 arrive; with a range at 1000 the first gap is 0 to 1000, so 999 of 1000
  // arrive.
  for (const Case& c :
       {Case{0, "unexpected read ret[4095] len[4096]"}, Case{1000, "unexpected read size[999] expect[1000]"}}) {
    SCOPED_TRACE(c.message);
    auto seg = newSegment(0);
    if (c.written != 0) seg->write(c.written, "0123456789", 10);
    const Ranges before = seg->getWrittenRanges();
    SegmentImageSource image;
    image.shortBy = 1;
    std::string out(SEGDATA_SIZE, '\0');
    EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::Exception>(
                  [&] { seg->read(0, out.data(), SEGDATA_SIZE, image.source()); })),
              c.message);
    // A failed fill must not mark anything as valid, or a later read would return bytes that never
    // arrived.
    EXPECT_EQ(seg->getWrittenRanges(), before);
  }
}

TEST(SegmentDataTest, BoundsAreChecked) {
  auto seg = newSegment(4096);
  using tolvkit::testing::messageTail;
  using tolvkit::testing::raisedMessage;
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { seg->write(4000, "ab", 2); })),
            "[bug] start[4000] should > expectStart[4096] size[2] expectSize[4096]");
  // 8191 is inside the segment but the second byte is not, as the segment ends at 8192.
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { seg->write(8191, "ab", 2); })),
            "[bug] over size start[8191] expectStart[4096] size[2] expectSize[4096]");
  SegmentImageSource image;
  char out[2];
  EXPECT_THROW(seg->read(8191, out, 2, image.source()), tolvkit::exception::InvalidArgument);
  // The bounds are checked before the source is asked.
  EXPECT_TRUE(image.calls.empty());
}

TEST(SegmentDataTest, ResetKeepsTheArrayButForgetsTheRanges) {
  auto seg = newSegment(0);
  seg->write(0, "abc", 3);
  // The length is unchanged, so the same array stays in place.
  seg->reset(4096, SEGDATA_SIZE);
  EXPECT_EQ(seg->getStart(), 4096U);
  EXPECT_TRUE(seg->getWrittenRanges().empty());
  // The old bytes are still there, though no range declares them valid.
  EXPECT_EQ(std::string(seg->getData(), 3), "abc");
  SegmentImageSource image;
  seg->fillup(image.source());
  // With the ranges forgotten, the whole segment counts as a gap and is fetched in one call from
  // its new start.
  EXPECT_EQ(image.calls, (std::vector<std::pair<uint64_t, size_t>>{{4096, 4096}}));
  EXPECT_EQ(seg->getData()[0], SegmentImageSource::byteAt(4096));
}

TEST(SegmentDataTest, SpillAndLoadVerifyLengthAndCrc) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path spill(dir.file("spill"));
  tolvkit::testing::writeFile(spill.posix_str(), "");
  auto seg = newSegment(4096);
  SegmentImageSource image;
  seg->fillup(image.source());

  // At the end of the file appends; beyond it is refused.
  auto first = seg->dump(spill, 0);
  EXPECT_EQ(tolvkit::testing::messageTail(
                tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>([&] { seg->dump(spill, 8192); })),
            "lseekOffset[8192] > fileSize[4096]");
  // 4096 equals the file's size after the first dump, so this one appends a second slot.
  auto second = seg->dump(spill, 4096);
  EXPECT_EQ(tolvkit::testing::readFile(spill.posix_str()).size(), 8192U);
  EXPECT_EQ(second->getStart(), 4096U);
  EXPECT_EQ(second->getLseekOffset(), 4096U);

  std::string back(SEGDATA_SIZE, '\0');
  EXPECT_EQ(second->load(spill, back.data(), SEGDATA_SIZE), SEGDATA_SIZE);
  EXPECT_EQ(back, std::string(seg->getData(), SEGDATA_SIZE));
  // The length must match the dumped one exactly; a smaller buffer is not served with a part.
  EXPECT_THROW(second->load(spill, back.data(), 100), tolvkit::exception::InvalidArgument);

  // One flipped byte of the first slot.
  std::string bytes = tolvkit::testing::readFile(spill.posix_str());
  // Byte 10 lies in the slot at offset 0, so the damage concerns `first` and not `second`.
  bytes[10] ^= 1;
  tolvkit::testing::writeFile(spill.posix_str(), bytes);
  const std::string message =
      tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::DataCorrupt>(
          [&] { first->load(spill, back.data(), SEGDATA_SIZE); }));
  // Only the start of the message is compared, since the checksum of the damaged bytes is not
  // computed here.
  EXPECT_EQ(message.rfind("crc32 check failed _crc[" + std::to_string(first->getCrc()) + "] crc[", 0), 0U) << message;

  // A shortened spill file is a short read.
  tolvkit::testing::writeFile(spill.posix_str(), bytes.substr(0, 5000));
  // Of the second slot, 5000 - 4096 = 904 bytes remain, so the length test fails before any
  // checksum is compared.
  EXPECT_THROW(second->load(spill, back.data(), SEGDATA_SIZE), tolvkit::exception::DataCorrupt);
}

TEST(SegmentDataTest, OnlyWriteSegmentsSpill) {
  // Built directly as the base class, whose dump() refuses; the factory would return a
  // WriteSegmentData.
  SegmentData plain(0, SEGDATA_SIZE, DataSrcType::WriteBuffer);
  EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::Exception>(
                [&] { plain.dump(tolvkit::Path("/nonexistent"), 0); })),
            "[bug] not implemented");
  EXPECT_EQ(SegmentDataFactory::createReadSegmentData(0, SEGDATA_SIZE), nullptr);
}

TEST(SegmentDataTest, ExtractDataRangeClipsAndDropsGaps) {
  // The request covers 4096 to 16384. The first range is clipped to begin at 4096, the None range
  // is dropped, and the last one fits whole.
  EXPECT_EQ(DedupEngine::extractDataRange(4096, 12288,
                                          {{0, 8192, DataSrcType::LastVersion},
                                           {8192, 4096, DataSrcType::None},
                                           {12288, 4096, DataSrcType::BackupComposition}}),
            (DataRangeList{{4096, 4096, DataSrcType::LastVersion}, {12288, 4096, DataSrcType::BackupComposition}}));
  EXPECT_EQ(
      DedupEngine::extractDataRange(100, 10, {{0, 100, DataSrcType::ReadCache}, {110, 5, DataSrcType::ReadCache}}),
      DataRangeList{});
}

}  // namespace
