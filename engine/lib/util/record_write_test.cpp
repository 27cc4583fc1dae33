/*
 * Checks the record list writers and iterators, for files and for memory images, by comparing raw
 * bytes, sizes and error texts. A plain list is a 64-byte header followed by 8-byte big-endian
 * records; the metadata variant puts a 64-byte area between them, so its records start at 128.
 * Many file tests write with writeList, damage or join the bytes by hand, and read back with
 * readList. The header holds the record count and a CRC over the records, and the file iterator
 * compares that CRC only when it steps past the last record.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/memory_record.h>
#include <tolvdedup-engine/util/record_iterator.h>
#include <tolvdedup-engine/util/record_write.h>
#include <tolvdedup-engine/util/redundancy.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/record_test_util.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

using DedupEngine::BaseRecordWrite;
using DedupEngine::MemoryRecordWrite;
using DedupEngine::RecordHeader;
using DedupEngine::RecordIterator;
using DedupEngine::RecordMemoryIterator;
using DedupEngine::RecordWrite;
using DedupEngine::RecordWriteAdv;
using DedupEngine::testing::appendFile;
using DedupEngine::testing::fileSize;
using DedupEngine::testing::ListHeader;
using DedupEngine::testing::MetaListHeader;
using DedupEngine::testing::patchFile;
using DedupEngine::testing::readFile;
using DedupEngine::testing::readListHeader;
using DedupEngine::testing::Says;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

// Builds a record in big-endian order, so the expected bytes do not depend on the host. Use data()
// within the same expression, because the temporary string dies after it.
std::string record8(uint64_t value) {
  std::string bytes(8, '\0');
  DedupEngine::be::store64(bytes.data(), value);
  return bytes;
}

uint64_t valueOf(const char* record) { return DedupEngine::be::load64(record); }

// Writes `count` records numbered from `first` and flushes.
void writeList(const std::string& path, uint64_t count, uint64_t first = 0) {
  RecordWrite writer(path, std::make_unique<ListHeader>());
  for (uint64_t i = 0; i < count; ++i) writer.write(record8(first + i).data(), 8);
  writer.flush(true);
}

// Reads the whole list that starts at sectionPos. The loop also steps past the last record, and
// that advance compares the CRC, so damage surfaces as an exception and not as a shorter vector.
// An empty list is never advanced.
std::vector<uint64_t> readList(const std::string& path, uint64_t sectionPos = 0) {
  RecordIterator it(
      path, false,
      [sectionPos](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
        // The header is read from the descriptor's current position, so the seek must come first.
        // The iterator gets sectionPos separately, because it needs it to locate the records.
        fd.lseek(static_cast<int64_t>(sectionPos), SEEK_SET);
        return std::make_unique<ListHeader>(fd);
      },
      sectionPos);
  std::vector<uint64_t> values;
  for (; !it.isEnd(); it.advance()) values.push_back(valueOf(it.data()));
  return values;
}

// Googletest builds a new fixture object for each test, so each has its own directory and names
// such as "list" can be reused without meeting an existing file.
class RecordFileTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }
  tolvkit::testing::TempDir dir_;
};

// Pins the stored format to a reference file. The middle value has eight different bytes, so a
// wrong byte order would show; the last has every bit set.
TEST_F(RecordFileTest, WrittenListMatchesGoldenBytes) {
  RecordWrite writer(file("list"), std::make_unique<ListHeader>());
  for (uint64_t v : {1ULL, 0x0102030405060708ULL, 0xFFFFFFFFFFFFFFFFULL}) writer.write(record8(v).data(), 8);
  EXPECT_EQ(writer.flush(true), 3u);
  EXPECT_EQ(readFile(file("list")), DedupEngine::testing::utilGolden("record_list_deBt.bin"));
  EXPECT_EQ(readList(file("list")), (std::vector<uint64_t>{1, 0x0102030405060708ULL, 0xFFFFFFFFFFFFFFFFULL}));
}

TEST_F(RecordFileTest, WritesInBatchesOf1024RecordsAndChecksumsTheBody) {
  RecordWrite writer(file("list"), std::make_unique<ListHeader>());
  // 1023 records are 8184 bytes, one record short of a batch, so they are still held in memory.
  for (uint64_t i = 0; i < 1023; ++i) writer.write(record8(i).data(), 8);
  EXPECT_EQ(fileSize(file("list")), 0u) << "nothing is written before a batch is full";
  writer.write(record8(1023).data(), 8);
  EXPECT_EQ(fileSize(file("list")), 64u + 8192u) << "the 1024th record writes the batch behind the header";
  // Record 1025 opens a new batch. The size stays at 8256 until flush adds its 8 bytes, giving
  // 8264.
  writer.write(record8(1024).data(), 8);
  EXPECT_EQ(fileSize(file("list")), 64u + 8192u);
  EXPECT_EQ(writer.flush(true), 1025u);

  const std::string bytes = readFile(file("list"));
  ASSERT_EQ(bytes.size(), 64u + 8200u);
  tolvkit::ScopedFd fd(file("list"), O_RDONLY);
  ListHeader stored(fd);
  EXPECT_EQ(stored.getRecNum(), 1025u);
  EXPECT_EQ(stored.getRecCrc(), crc32(0, bytes.data() + 64, 8200));
}

// Without records the CRC keeps its start value 0. Both advance and data raise at the end, so a
// caller has to test isEnd first.
TEST_F(RecordFileTest, EmptyListIsHeaderOnlyAndItsIteratorEndsAtOnce) {
  writeList(file("empty"), 0);
  EXPECT_EQ(fileSize(file("empty")), 64u);
  RecordIterator it(file("empty"), false, readListHeader);
  EXPECT_TRUE(it.isEnd());
  EXPECT_EQ(it.header().getRecNum(), 0u);
  EXPECT_EQ(it.header().getRecCrc(), 0u);
  const std::string end = "end of iterator[" + file("empty") + "]";
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { it.advance(); }), Says(end));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { it.data(); }), Says(end));
}

// The content is read back as well, because a writer that truncated the file before refusing it
// would throw the same exception.
TEST_F(RecordFileTest, ExistingPathIsRefusedAndLeftUntouched) {
  writeFile(file("taken"), "precious");
  EXPECT_THROW(RecordWrite(file("taken"), std::make_unique<ListHeader>()), ex::FileExist);
  EXPECT_EQ(readFile(file("taken")), "precious");
}

TEST_F(RecordFileTest, RefusesRecordsOfAnotherLengthAndForeignHeaderClasses) {
  RecordWrite writer(file("list"), std::make_unique<ListHeader>());
  // The header fixes the record length at 8; a 7-byte record would shift all records behind it.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.write("1234567", 7); }),
              Says("record size not match[" + file("list") + "]"));
  EXPECT_NO_THROW(writer.getHeader<ListHeader>());
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.getHeader<MetaListHeader>(); }),
              Says("invalid workflow"));
  writer.flush(false);
}

TEST_F(RecordFileTest, IteratesBatchesAndReportsDamageOnlyWhenPassingTheLastRecord) {
  writeList(file("list"), 4097);
  EXPECT_EQ(readList(file("list")).size(), 4097u);

  patchFile(file("list"), 64, record8(999999));  // the first record
  RecordIterator it(file("list"), false, readListHeader);
  // The damaged value is handed out like any other, since the CRC can be compared only after all
  // records have passed. Do not rely on records until the iteration has ended without an
  // exception.
  EXPECT_EQ(valueOf(it.data()), 999999u);
  for (uint64_t i = 1; i < 4097; ++i) {
    it.advance();
    ASSERT_EQ(valueOf(it.data()), i);
  }
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { it.advance(); }),
              HasSubstr("invalid record crc[" + file("list") + "]["));
}

TEST_F(RecordFileTest, ResetToBeginReadsTheListAgain) {
  writeList(file("list"), 5000, 7);
  RecordIterator it(file("list"), false, readListHeader);
  // A batch holds 4096 records, so after 4500 steps the second one is loaded. The reset must fetch
  // the first again and restart the running CRC, or the last advance below would report damage.
  for (int i = 0; i < 4500; ++i) it.advance();
  it.resetToBegin();
  EXPECT_EQ(it.index(), 0u);
  std::vector<uint64_t> values;
  for (; !it.isEnd(); it.advance()) values.push_back(valueOf(it.data()));
  ASSERT_EQ(values.size(), 5000u);
  EXPECT_EQ(values.front(), 7u);
  EXPECT_EQ(values.back(), 5006u);
}

TEST_F(RecordFileTest, TrailerFileIteratesCleanlyAndIsFlushedOnce) {
  // 800 bytes in blocks of 128 make 7 blocks, the last with 32 bytes. The trailer takes 16 bytes
  // of head, 7 * 4 of CRCs and 256 of parity, together 300, so the file has 1164 bytes.
  RecordWriteAdv writer(file("adv"), std::make_unique<ListHeader>(), 128);
  for (uint64_t i = 0; i < 100; ++i) writer.write(record8(i).data(), 8);
  EXPECT_EQ(writer.flush(), 100u);
  EXPECT_EQ(fileSize(file("adv")), 64u + 800u + DedupEngine::Redundancy::getSize(800, 128));
  EXPECT_EQ(readFile(file("adv")).substr(864, 2), "RD");
  // A second flush finds the trailer behind the records.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.flush(); }),
              Says("invalid file size[" + std::to_string(fileSize(file("adv"))) + "], recNum[100]"));

  // The header's record count bounds the read, so the iterator accepts the bytes behind the
  // records, whereas a writer opened for appending refuses them.
  std::vector<uint64_t> values = readList(file("adv"));
  ASSERT_EQ(values.size(), 100u);
  EXPECT_EQ(values[99], 99u);
}

TEST_F(RecordFileTest, TrailerCoverageIsCheckedBeforeTheFileIsCreated) {
  EXPECT_THROW(RecordWriteAdv(file("adv"), std::make_unique<ListHeader>(), 127), ex::InvalidArgument);
  // fileSize gives 0 for an absent file too, so only the exists check below shows that no empty
  // file was left to block a second attempt.
  EXPECT_EQ(fileSize(file("adv")), 0u);
  EXPECT_FALSE(std::filesystem::exists(file("adv")));
}

TEST_F(RecordFileTest, MetadataAreaLiesBetweenHeaderAndRecords) {
  {
    RecordWrite writer(file("plain"), std::make_unique<ListHeader>());
    EXPECT_NO_THROW(writer.writeMeta("", 0));
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { writer.writeMeta("x", 1); }),
                Says("header meta too large[" + file("plain") + "][1]"));
    writer.flush(false);
  }
  RecordWrite writer(file("meta"), std::make_unique<MetaListHeader>());
  // The metadata call falls between two record writes, so it must reach its fixed place at 64
  // without moving the position of the next record.
  writer.write(record8(5).data(), 8);
  writer.writeMeta(std::string(64, 'm').data(), 64);
  // 65 bytes would run into the first record at 128. The refusal must also leave the earlier 64
  // bytes intact.
  EXPECT_THROW(writer.writeMeta(std::string(65, 'm').data(), 65), ex::InvalidArgument);
  writer.write(record8(6).data(), 8);
  writer.flush(true);

  const std::string bytes = readFile(file("meta"));
  ASSERT_EQ(bytes.size(), 128u + 16u);
  EXPECT_EQ(bytes.substr(64, 64), std::string(64, 'm'));
  RecordIterator it(file("meta"), false, [](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
    return std::make_unique<MetaListHeader>(fd);
  });
  EXPECT_EQ(it.header().getRecCrc(), crc32(0, bytes.data() + 128, 16)) << "the metadata is outside the record CRC";
  EXPECT_EQ(valueOf(it.data()), 5u);
  it.advance();
  EXPECT_EQ(valueOf(it.data()), 6u);
  it.advance();
  EXPECT_TRUE(it.isEnd());
}

// An empty list still reaches its record start: its trailer lies at S and the file can
// be reopened to append.
TEST_F(RecordFileTest, EmptyListReachesItsRecordStart) {
  const auto metaHeader = [](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> {
    return std::make_unique<MetaListHeader>(fd);
  };
  {
    RecordWriteAdv writer(file("adv"), std::make_unique<MetaListHeader>(), 128);
    writer.writeMeta("meta", 4);
    writer.flush();
  }
  const std::string adv = readFile(file("adv"));
  // Records start at 128 although the metadata fills only 4 of its 64 bytes. Without data the
  // trailer is its 16-byte head alone, which makes 144 bytes.
  ASSERT_EQ(adv.size(), 128u + DedupEngine::Redundancy::getSize(0, 128));
  EXPECT_EQ(adv.substr(64, 4), "meta");
  EXPECT_EQ(adv.substr(128, 2), "RD");

  {
    RecordWrite writer(file("plain"), std::make_unique<MetaListHeader>());
    writer.flush(true);
  }
  EXPECT_EQ(fileSize(file("plain")), 128u);
  {
    // Given a header factory, the constructor opens an existing file to append; given a header
    // object, it would refuse this path.
    RecordWrite writer(file("plain"), metaHeader, /*verify=*/true);
    writer.write(record8(42).data(), 8);
    writer.flush(true);
  }
  RecordIterator it(file("plain"), false, metaHeader);
  EXPECT_EQ(valueOf(it.data()), 42u);
}

// Two lists in one file, each read from its own section position.
TEST_F(RecordFileTest, SectionsOfOneFileAreReadFromTheirPositions) {
  writeList(file("a"), 100, 0);
  writeList(file("b"), 10, 1000);
  writeFile(file("both"), readFile(file("a")) + readFile(file("b")));
  // List a takes 64 + 100 * 8 = 864 bytes, so the header of b starts there.
  const uint64_t second = fileSize(file("a"));
  EXPECT_EQ(readList(file("both"), 0).size(), 100u);
  const std::vector<uint64_t> b = readList(file("both"), second);
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(b.front(), 1000u);
}

// The size check counts the section position: the second list's records are cut short
// although the file is far longer than one list's records.
TEST_F(RecordFileTest, ShortSectionIsRefusedAtOpening) {
  writeList(file("a"), 100, 0);
  writeList(file("b"), 10, 1000);
  const std::string both = readFile(file("a")) + readFile(file("b"));
  // The joined file shrinks from 864 + 144 = 1008 bytes to 1000, while the second list needs 864 +
  // 64 + 80 = 1008. Compared without the section position, its 144 bytes would seem to fit.
  writeFile(file("both"), both.substr(0, both.size() - 8));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { readList(file("both"), fileSize(file("a"))); }),
              Says("invalid file size[" + std::to_string(both.size() - 8) + "], recNum[10], [" + file("both") + "]"));

  writeFile(file("cut"), readFile(file("a")).substr(0, 64 + 99 * 8));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { readList(file("cut")); }),
              Says("invalid file size[856], recNum[100], [" + file("cut") + "]"));
}

TEST_F(RecordFileTest, ShortBatchIsDataCorruptNotStaleRecords) {
  writeList(file("list"), 4097);
  RecordIterator it(file("list"), false, readListHeader);
  // The file loses its last record after the first batch was read.
  ASSERT_EQ(::truncate(file("list").c_str(), 64 + 4096 * 8), 0);
  // Opening saw the full size and loaded 4096 records, so these steps are served from memory and
  // end on the last loaded one.
  for (int i = 0; i < 4095; ++i) it.advance();
  // The second batch should bring one record of 8 bytes, but the read returns none. Unchecked, the
  // old buffer content would pass as records.
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { it.advance(); }),
              Says("short record batch[" + file("list") + "], expected[8], got[0]"));
}

TEST_F(RecordFileTest, AppendingWriterContinuesTheChecksum) {
  writeList(file("list"), 3, 0);
  {
    RecordWrite writer(file("list"), readListHeader, /*verify=*/true);
    EXPECT_EQ(writer.getRecNum(), 3u);
    // 1497 new records exceed one batch of 1024, so the CRC loaded from the header is carried
    // through a full batch and a partial one. readList below would throw if it were wrong.
    for (uint64_t i = 3; i < 1500; ++i) writer.write(record8(i).data(), 8);
    EXPECT_EQ(writer.flush(true), 1500u);
  }
  const std::vector<uint64_t> values = readList(file("list"));
  ASSERT_EQ(values.size(), 1500u);
  EXPECT_EQ(values[2], 2u);
  EXPECT_EQ(values[1499], 1499u);
}

TEST_F(RecordFileTest, AppendingWriterRefusesDamageAndSurplusBytes) {
  writeList(file("list"), 3, 0);
  patchFile(file("list"), 70, "X");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { RecordWrite(file("list"), readListHeader, true); }),
              HasSubstr("invalid record crc["));
  // Without verification the damage is not seen, but the size still is.
  writeList(file("long"), 3, 0);
  appendFile(file("long"), "tail");
  // The file has 64 + 24 + 4 = 92 bytes. New records behind surplus bytes would not lie where the
  // count places them, so the size must match exactly even with verification off.
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { RecordWrite(file("long"), readListHeader, false); }),
              Says("invalid file size[92], recNum[3], [" + file("long") + "]"));
}

TEST_F(RecordFileTest, UnflushedWriterWarnsAndLeavesNoValidHeader) {
  tolvkit::testing::CapturedLog log;
  {
    RecordWrite writer(file("list"), std::make_unique<ListHeader>());
    writer.write(record8(1).data(), 8);
  }
  EXPECT_EQ(log.grep("[WARNIN]").size(), 1u);
  EXPECT_EQ(log.grep("destruct record data without flush to disk[" + file("list") + "]").size(), 1u);
  // The single record never filled a batch and no flush stored a header, so the path does not read
  // as a list, not even an empty one.
  EXPECT_THROW(readList(file("list")), ex::DataCorrupt);

  // While an exception unwinds the records are dropped silently.
  try {
    RecordWrite writer(file("list2"), std::make_unique<ListHeader>());
    writer.write(record8(1).data(), 8);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {}
  // The count is still the one from the first writer; the second added nothing.
  EXPECT_EQ(log.grep("destruct record data").size(), 1u);
}

// ---- in-memory images ----

std::unique_ptr<RecordHeader> imageHeader(const std::string& image) { return std::make_unique<ListHeader>(image); }

TEST(MemoryRecords, ImageHasTheFileLayoutAndReadsBack) {
  MemoryRecordWrite writer(std::make_unique<ListHeader>());
  for (uint64_t v : {1ULL, 0x0102030405060708ULL, 0xFFFFFFFFFFFFFFFFULL}) writer.write(record8(v).data(), 8);
  EXPECT_EQ(writer.getRecordDataSize(), 24u);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.write("short", 5); }),
              Says("record size not match cbRec[5], _recLeng[8]"));
  const MemoryRecordWrite::Image image = writer.flush();
  const std::string bytes(image.data.get(), image.size);
  EXPECT_EQ(image.recNum, 3u);
  EXPECT_EQ(bytes, DedupEngine::testing::utilGolden("record_list_deBt.bin"));

  RecordMemoryIterator it(bytes, imageHeader);
  std::vector<uint64_t> values;
  for (; !it.isEnd(); it.advance()) values.push_back(valueOf(it.data()));
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 0x0102030405060708ULL, 0xFFFFFFFFFFFFFFFFULL}));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { it.advance(); }), Says("end of iterator"));
}

TEST(MemoryRecords, LoadedImageTakesMoreRecordsWithAContinuedChecksum) {
  MemoryRecordWrite first(std::make_unique<ListHeader>());
  first.write(record8(1).data(), 8);
  const auto image = first.flush();
  MemoryRecordWrite more(std::string(image.data.get(), image.size), imageHeader);
  more.write(record8(2).data(), 8);
  const auto grown = more.flush();
  EXPECT_EQ(grown.recNum, 2u);
  // Unlike the file iterator, this one compares the CRC when it is constructed, so building it
  // already proves the continued checksum.
  RecordMemoryIterator it(std::string(grown.data.get(), grown.size), imageHeader);
  EXPECT_EQ(it.size(), 2u);
}

TEST(MemoryRecords, ImagesOfTheWrongSizeOrChecksumAreRefused) {
  MemoryRecordWrite writer(std::make_unique<ListHeader>());
  writer.write(record8(1).data(), 8);
  const auto image = writer.flush();
  const std::string bytes(image.data.get(), image.size);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { RecordMemoryIterator(bytes + "x", imageHeader); }),
              Says("invalid file size[73], recNum[1]"));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { MemoryRecordWrite(bytes + "x", imageHeader); }),
              Says("invalid header file size[73], recNum[1], recLeng[8]"));
  std::string damaged = bytes;
  damaged[70] ^= 1;
  const uint32_t stored = crc32(0, bytes.data() + 64, 8);
  const uint32_t computed = crc32(0, damaged.data() + 64, 8);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { RecordMemoryIterator(damaged, imageHeader); }),
              Says("invalid record crc[" + std::to_string(stored) + "][" + std::to_string(computed) + "]"));
  // The writer names the computed CRC first and the stored one second, the reverse of the iterator
  // above.
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { MemoryRecordWrite(damaged, imageHeader); }),
              Says("invalid record crc[" + std::to_string(computed) + "][" + std::to_string(stored) + "]"));
  EXPECT_THROW(RecordMemoryIterator(bytes.substr(0, 10), imageHeader), ex::DataCorrupt);
}

}  // namespace
