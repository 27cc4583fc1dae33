// korvi-build: own-unit (its using-directive for the engine would make gtest's namespace ambiguous in the files batched
// after it)
#include <tolvdedup-engine/repository/extent_ref_table.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace {

using namespace DedupEngine;
using DedupEngine::testing::EndsWithText;
using DedupEngine::testing::fileSize;
using DedupEngine::testing::goldenBytes;
using DedupEngine::testing::writeBytes;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

const GroupID kGroup(1, 4096);  // pool 1, buckets 4096..5119

// Fixes the pool to 1, the pool of kGroup, so a test for a foreign pool has to build its address
// directly.
ExtentAddress at(uint64_t bucket, uint16_t extent) { return makeExtentAddress(1, bucket, extent); }

// Each test gets its own temporary directory, with named roots below it, so a table can be read
// from one root and written to another.
class ExtentRefTableTest : public ::testing::Test {
 protected:
  // Creates the root on first use; calling it again with the same name gives the same directory.
  tolvkit::Path pool(const std::string& name) const {
    fs::create_directories(dir_.path() + "/" + name);
    return tolvkit::Path(dir_.path() + "/" + name);
  }

  // Applies `deltas` to the table below `from` (a new one when empty) and writes it below `to`.
  ExtentSet apply(const tolvkit::Path& from, const tolvkit::Path& to, const std::map<ExtentAddress, int64_t>& deltas,
                  bool exclusive = true) {
    // The writer lives for this one call, since a table can be flushed only once. If a delta is
    // refused, its destructor logs the warning about the missing flush.
    ExtentRefTableWrite table(from, kGroup);
    return table.addCountAndFlush(deltas, to, exclusive);
  }

  std::string captureLog(const std::function<void()>& action) {
    return DedupEngine::testing::captureLog(dir_.file("test.log"), action);
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(ExtentRefTableTest, PathsFollowTheGroupLayering) {
  const tolvkit::Path root("/r");
  // Any bucket names its whole group: 5000 rounds down to 4096 and 700 to 0, the multiples of 1024
  // at or below them.
  EXPECT_EQ(getRefTablePath(root, GroupID(1, 5000)).posix_str(), "/r/1/4/4096.ref");
  EXPECT_EQ(getRefTablePath(root, GroupID(0, 700)).posix_str(), "/r/0/0.ref");
  const tolvkit::Path made = prepareRefTablePath(pool("p"), GroupID(1, 5000));
  EXPECT_TRUE(fs::is_directory(made.dirname().posix_str()));
}

TEST_F(ExtentRefTableTest, WrittenTableMatchesTheGoldenBytesAndReadsBack) {
  const tolvkit::Path out = pool("out");
  // Covers three widths in one table: segment 0 stays at 1 byte, 300 widens segment 1 to 2, and
  // 70000 widens segment 63 to 3. Bucket 5119 with extent 255 is the very last counter of the
  // group.
  const ExtentSet zero = apply(tolvkit::Path(), out, {{at(4096, 0), 1}, {at(4113, 5), 300}, {at(5119, 255), 70000}});
  EXPECT_FALSE(zero[1].any());
  const tolvkit::Path file = getRefTablePath(out, kGroup);
  EXPECT_EQ(tolvkit::testing::readFile(file.posix_str()), goldenBytes("ref_table_widened.bin"));

  const ExtentRefTableRead table(out, kGroup);
  EXPECT_FALSE(table.isMissing());
  EXPECT_EQ(table.getCount(at(4096, 0)), 1u);
  EXPECT_EQ(table.getCount(at(4113, 5)), 300u);
  EXPECT_EQ(table.getCount(at(5119, 255)), 70000u);
  // The neighbour of a widened counter must still read 0, which would fail if offsets were
  // computed with the old width.
  EXPECT_EQ(table.getCount(at(4113, 4)), 0u);
  EXPECT_TRUE(table.hasBucket(uint64_t{1} << 40 | 4113));
  EXPECT_FALSE(table.hasBucket(uint64_t{1} << 40 | 4114));
  std::bitset<256> expected;
  expected.set(255);
  EXPECT_EQ(table.getBucketExtentSet(uint64_t{1} << 40 | 5119), expected);
  EXPECT_FALSE(table.empty());
}

TEST_F(ExtentRefTableTest, WideningMovesLaterSegmentsAndKeepsEveryCounter) {
  // Bucket 4096 + 16s lies in segment s.
  const tolvkit::Path first = pool("first");
  // The values sit at the first and last counter of segment 5 and in two later segments, so both a
  // wrong rewrite and a wrong move would show. All fit in one byte, which leaves 64 body pages.
  apply(tolvkit::Path(), first,
        {{at(4096 + 16 * 5, 0), 255},
         {at(4096 + 16 * 5 + 15, 255), 7},
         {at(4096 + 16 * 10, 3), 200},
         {at(5119, 255), 9}});
  EXPECT_EQ(fileSize(getRefTablePath(first, kGroup)), 4096u + 64 * 4096);

  const tolvkit::Path second = pool("second");
  apply(first, second, {{at(4096 + 16 * 5, 0), 1}});  // 255 -> 256: segment 5 becomes 2 bytes
  EXPECT_EQ(fileSize(getRefTablePath(second, kGroup)), 4096u + 65 * 4096);
  const std::string bytes = tolvkit::testing::readFile(getRefTablePath(second, kGroup).posix_str());
  // Segment 5 has its code in byte 13, bits 2 and 3, and code 1 stands for a width of 2.
  EXPECT_EQ(static_cast<uint8_t>(bytes[12 + 5 / 4]) >> (2 * (5 % 4)) & 3, 1);
  {
    const ExtentRefTableRead table(second, kGroup);
    EXPECT_EQ(table.getCount(at(4096 + 16 * 5, 0)), 256u);
    EXPECT_EQ(table.getCount(at(4096 + 16 * 5 + 15, 255)), 7u);
    EXPECT_EQ(table.getCount(at(4096 + 16 * 10, 3)), 200u);
    EXPECT_EQ(table.getCount(at(5119, 255)), 9u);
  }

  const tolvkit::Path third = pool("third");
  // The map is sorted, so extent 0 drops from 256 to 0 at width 2 before extent 1 widens the
  // segment from 2 to 4 bytes. That adds two pages to the 65.
  apply(second, third, {{at(4096 + 16 * 5, 1), 4294967295LL}, {at(4096 + 16 * 5, 0), -256}});
  EXPECT_EQ(fileSize(getRefTablePath(third, kGroup)), 4096u + 67 * 4096);
  const ExtentRefTableRead table(third, kGroup);
  EXPECT_EQ(table.getCount(at(4096 + 16 * 5, 1)), 4294967295u);
  EXPECT_EQ(table.getCount(at(4096 + 16 * 5, 0)), 0u);  // the width stays
  EXPECT_EQ(table.getCount(at(4096 + 16 * 5 + 15, 255)), 7u);
  EXPECT_EQ(table.getCount(at(4096 + 16 * 10, 3)), 200u);
  EXPECT_EQ(table.getCount(at(5119, 255)), 9u);
}

TEST_F(ExtentRefTableTest, TheLastSegmentMayEndAtTheBufferEnd) {
  std::map<ExtentAddress, int64_t> everyWide;
  // 16777216 is 2^24, the smallest count that needs 4 bytes. Segments widen in ascending order, so
  // when segment 63 is reached it starts at page 252 and grows to end at page 256, the end of the
  // buffer, with nothing behind it to move.
  for (uint64_t s = 0; s < 64; ++s) everyWide[at(4096 + 16 * s, 1)] = 16777216;
  const tolvkit::Path out = pool("out");
  apply(tolvkit::Path(), out, everyWide);
  EXPECT_EQ(fileSize(getRefTablePath(out, kGroup)), 4096u + REF_TABLE_BUFFER_SIZE);
  const ExtentRefTableRead table(out, kGroup);
  for (uint64_t s = 0; s < 64; ++s) EXPECT_EQ(table.getCount(at(4096 + 16 * s, 1)), 16777216u) << s;
}

// Each refusal comes from the loop over the deltas, ahead of the flush, so not even an empty file
// may appear.
TEST_F(ExtentRefTableTest, CountsOutsideTheirRangeAreRefusedAndNothingIsWritten) {
  const tolvkit::Path out = pool("out");
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] {
                // 4294967296 is 2^32, one more than a 4-byte counter holds.
                apply(tolvkit::Path(), out, {{at(4100, 3), 4294967296LL}});
              }),
              EndsWithText("ref-count is more than UINT32_MAX, bucketID: [4100], extentIndex: [3]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] {
                apply(tolvkit::Path(), out, {{at(4100, 3), -1}});
              }),
              EndsWithText("ref-count should not become below 0, bucketID: [4100], extentIndex: [3]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] {
                // The bucket number fits the group here; only the pool differs.
                apply(tolvkit::Path(), out, {{makeExtentAddress(2, 4100, 0), 1}});
              }),
              EndsWithText("Wrong extent ref id[" + std::to_string(kGroup.value()) + "], addrID[" +
                           std::to_string(uint64_t{2} << 40 | 4100) + "]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] {
                // Unchecked, extent 256 of bucket 4100 would land on extent 0 of bucket 4101.
                apply(tolvkit::Path(), out, {{at(4100, 256), 1}});
              }),
              EndsWithText("Invalid extent index[256]"));
  EXPECT_FALSE(fs::exists(getRefTablePath(out, kGroup).posix_str()));
}

TEST_F(ExtentRefTableTest, ExtentsLeftAtZeroAreReturned) {
  const tolvkit::Path first = pool("first");
  // The count of 300 makes segment 0 two bytes wide, so the second writer starts from a table that
  // is already widened.
  apply(tolvkit::Path(), first, {{at(4096, 1), 1}, {at(4096, 2), 300}});
  const tolvkit::Path second = pool("second");
  const ExtentSet zero = apply(first, second, {{at(4096, 1), -1}, {at(4096, 2), 1}, {at(4097, 9), 0}});
  EXPECT_TRUE(zero.test(uint64_t{1} << 40 | 4096, 1));
  EXPECT_TRUE(zero.test(uint64_t{1} << 40 | 4097, 9));  // a zero delta on a zero counter
  EXPECT_FALSE(zero.test(uint64_t{1} << 40 | 4096, 2));
  // Exactly the two extents at zero are reported; extent 2 went from 300 to 301.
  EXPECT_EQ(zero[1].count(), 2u);
  EXPECT_EQ(ExtentRefTableRead(second, kGroup).getCount(at(4096, 2)), 301u);
}

// All three entry points have to notice the released buffer by themselves, because each can be
// called directly.
TEST_F(ExtentRefTableTest, FlushingTwiceIsRefused) {
  const tolvkit::Path out = pool("out");
  ExtentRefTableWrite table(tolvkit::Path(), kGroup);
  table.addCountAndFlush({{at(4096, 1), 1}}, out, true);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] {
                table.addCountAndFlush({{at(4096, 1), 1}}, out, false);
              }),
              EndsWithText("_pTab is null maybe double flush?"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { table._flush(out, false); }),
              EndsWithText("_pTab is null maybe double flush?"));
  // Widening from 1 to 2 is valid, so the call passes the width checks, which come first, and
  // reaches the one for the buffer.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { table._expandTable(at(4096, 1), 1, 2); }),
              EndsWithText("_pTab is null maybe double flush?"));
}

TEST_F(ExtentRefTableTest, ExclusiveFlushRefusesAnExistingTable) {
  const tolvkit::Path out = pool("out");
  apply(tolvkit::Path(), out, {{at(4096, 1), 1}});
  const std::string before = tolvkit::testing::readFile(getRefTablePath(out, kGroup).posix_str());
  // The writer has no root to load from, so the conflict is found only when the file is opened for
  // writing. The old bytes must survive that.
  EXPECT_THROW(apply(tolvkit::Path(), out, {{at(4096, 1), 5}}), ex::FileExist);
  EXPECT_EQ(tolvkit::testing::readFile(getRefTablePath(out, kGroup).posix_str()), before);
  apply(tolvkit::Path(), out, {{at(4096, 1), 5}}, false);
  // The result is 5 and not 6: this writer also started from zeros, so its table replaces the old
  // one and is not added to it.
  EXPECT_EQ(ExtentRefTableRead(out, kGroup).getCount(at(4096, 1)), 5u);
}

TEST_F(ExtentRefTableTest, DamagedTablesAreRefused) {
  const tolvkit::Path out = pool("out");
  apply(tolvkit::Path(), out, {{at(4096, 1), 1}});
  const tolvkit::Path file = getRefTablePath(out, kGroup);
  std::string bytes = tolvkit::testing::readFile(file.posix_str());
  // Byte 100 of the body is the counter of bucket 4096, extent 100, which was 0. The header is
  // untouched, so only the checksum can reveal the change.
  bytes[4096 + 100] = 7;
  writeBytes(file, bytes);
  const std::string expected = "Invalid ref table crc[" + file.posix_str() + "]";
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { ExtentRefTableRead(out, kGroup); }), EndsWithText(expected));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { ExtentRefTableWrite(out, kGroup); }), EndsWithText(expected));
  // Leaves the header and one of 64 body pages, so the read comes back short and is reported with
  // the same message.
  writeBytes(file, bytes.substr(0, 8192));  // cut short
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { ExtentRefTableRead(out, kGroup); }), EndsWithText(expected));
  // The header is checked before the body is read, so the magic error wins although the body is
  // still damaged.
  bytes[0] = 'x';
  writeBytes(file, bytes);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { ExtentRefTableRead(out, kGroup); }),
              HasSubstr("Invalid header magic["));
}

TEST_F(ExtentRefTableTest, AMissingTableReadsAsZerosAndTheReaderSaysSo) {
  const tolvkit::Path empty = pool("empty");
  std::unique_ptr<ExtentRefTableRead> table;
  // The reader is kept beyond the capture, because a missing table must stay usable after the
  // error is logged.
  const std::string log = captureLog([&] { table = std::make_unique<ExtentRefTableRead>(empty, kGroup); });
  EXPECT_THAT(log, HasSubstr("[ERROR]"));
  EXPECT_THAT(log, HasSubstr("ExtentRefTableRead ctor catch FileNotExist exception for poolPath [" + empty.posix_str() +
                             "], groupID [" + std::to_string(kGroup.value()) + "]"));
  EXPECT_TRUE(table->isMissing());
  EXPECT_TRUE(table->empty());
  EXPECT_EQ(table->getCount(at(5000, 4)), 0u);
  EXPECT_FALSE(table->hasBucket(uint64_t{1} << 40 | 5000));
  // Bucket 5120 is the first of the next group. Addresses are checked on a missing table too, so a
  // wrong group is not answered with a zero.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { table->getCount(makeExtentAddress(1, 5120, 0)); }),
              HasSubstr("Wrong extent ref id["));
  // Same bucket number as the start of the group, but in pool 0.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { table->hasBucket(uint64_t{0} << 40 | 4096); }),
              HasSubstr("Wrong extent ref id["));

  // The writer starts from zeros without a word.
  const std::string writerLog = captureLog([&] { apply(empty, pool("out"), {{at(4096, 0), 2}}); });
  EXPECT_THAT(writerLog, Not(HasSubstr("FileNotExist")));
}

TEST_F(ExtentRefTableTest, ADiscardedWriterWarns) {
  // The writer is destroyed inside the lambda, so its warning falls within the captured log.
  const std::string log = captureLog([&] { ExtentRefTableWrite table(tolvkit::Path(), kGroup); });
  EXPECT_THAT(log, HasSubstr("[WARNIN]"));
  EXPECT_THAT(log, HasSubstr("destruct RefTable without flush to disk[" + std::to_string(kGroup.value()) + "]"));
}

TEST_F(ExtentRefTableTest, WidthRules) {
  uint8_t buffer[4] = {};
  // 256 and 16777216 are the first values too large for 1 and 3 bytes.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { set_ref_to_buf(buffer, 256, 1); }),
              EndsWithText("refCount[256] > size [1]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { set_ref_to_buf(buffer, 16777216, 3); }),
              EndsWithText("refCount[16777216] > size [3]"));
  // The highest byte comes first, and width 4 accepts the value without a range check.
  set_ref_to_buf(buffer, 0x01020304, 4);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[3], 4);

  ExtentRefTableHeader header;
  EXPECT_EQ(header.getDataLeng(), 64u * 4096);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { header.setRefSize(at(4096, 0), 5); }),
              EndsWithText("size should between [1-4] you give [5]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { header.setRefSize(at(4096, 0), 0); }),
              EndsWithText("size should between [1-4] you give [0]"));
  // Valid segments are 0 to 63; 64 has a start, which marks the end of the body, but no width.
  EXPECT_THROW(header._getRefSize(64), std::out_of_range);
  // Segment 63 moves by the three added pages, from page 63 to 66, while segment 62 keeps its
  // start.
  header.setRefSize(at(4096 + 16 * 62, 0), 4);  // segment 62
  EXPECT_EQ(header.getSegStart(at(4096 + 16 * 63, 0)), 66u * 4096);
  // The bucket is second in its segment, so extent 2 is counter 256 + 2 = 258, at 4 bytes each.
  EXPECT_EQ(header.getRefOffAndSize(at(4096 + 16 * 62 + 1, 2)), (std::pair<uint32_t, uint8_t>{62 * 4096 + 4 * 258, 4}));
  EXPECT_EQ(header.getDataLeng(), 67u * 4096);

  ExtentRefTableWrite table(tolvkit::Path(), kGroup);
  // An unchanged width is refused with its own message, ahead of the range check.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { table._expandTable(at(4096, 0), 1, 1); }),
              EndsWithText("try to expand table but size don't change [1]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { table._expandTable(at(4096, 0), 1, 5); }),
              EndsWithText("invaild size [5]"));
  // Neither refused call altered the table. Flushing it releases the buffer, so the destructor has
  // nothing to warn about.
  table._flush(pool("out"), true);
}

}  // namespace
