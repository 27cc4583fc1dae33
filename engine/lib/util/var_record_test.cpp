#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/var_record.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/record_test_util.h>

namespace ex = tolvkit::exception;

using DedupEngine::BaseVarRecordWrite;
using DedupEngine::VarRecordIterator;
using DedupEngine::testing::appendFile;
using DedupEngine::testing::fileSize;
using DedupEngine::testing::patchFile;
using DedupEngine::testing::readFile;
using DedupEngine::testing::readVarHeader;
using DedupEngine::testing::Says;
using DedupEngine::testing::VarHeader;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

constexpr size_t MiB = 1048576;

class VarRecordTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }

  void writeRecords(const std::string& path, const std::vector<std::string>& records, size_t maxRecord = 4096) {
    BaseVarRecordWrite writer(path, std::make_unique<VarHeader>(), maxRecord);
    for (const auto& r : records) writer.write(r.data(), static_cast<uint32_t>(r.size()));
    EXPECT_EQ(writer.flush(), records.size());
  }

  std::vector<std::string> readRecords(const std::string& path, size_t maxRecord = 4096) {
    VarRecordIterator it(path, maxRecord, readVarHeader);
    std::vector<std::string> records;
    for (; !it.isEnd(); it.advance()) records.push_back(it.data());
    return records;
  }

  static uint32_t bodyCrc(const std::string& bytes) { return crc32(0, bytes.data() + 64, bytes.size() - 64); }

  tolvkit::testing::TempDir dir_;
};

TEST_F(VarRecordTest, WrittenFileMatchesGoldenBytesAndReadsBackEmptyRecords) {
  writeRecords(file("var"), {"abc", "", "hello"});
  EXPECT_EQ(readFile(file("var")), DedupEngine::testing::utilGolden("var_records.bin"));
  // The counted empty record reads back as the empty string.
  EXPECT_EQ(readRecords(file("var")), (std::vector<std::string>{"abc", "", "hello"}));
}

TEST_F(VarRecordTest, LayoutOfTwoRecordsAndOfAnEmptyFile) {
  writeRecords(file("two"), {"abc", "defgh"});
  const std::string bytes = readFile(file("two"));
  ASSERT_EQ(bytes.size(), 64u + 4 + 3 + 4 + 5);
  EXPECT_EQ(bytes.substr(64, 7), std::string("\0\0\0\3abc", 7));
  EXPECT_EQ(DedupEngine::be::load32(bytes.data() + 16), bodyCrc(bytes));

  writeRecords(file("empty"), {});
  EXPECT_EQ(fileSize(file("empty")), 64u);
  VarRecordIterator it(file("empty"), 4096, readVarHeader);
  EXPECT_TRUE(it.isEnd());
  EXPECT_EQ(it.size(), 0u);
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.data(); }),
              Says("[" + file("empty") + "] can not read since EOF of data "));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.advance(); }),
              Says("[" + file("empty") + "] can not read since EOF of data "));
}

TEST_F(VarRecordTest, InitialBufferSizeFollowsTheMaximumRecordSize) {
  const struct {
    size_t maximum;
    size_t buffer;
  } cases[] = {{0, 16384},          {1000, 16384},           {4092, 16384},           {4096, 16400},
               {MiB, 4 * MiB + 16}, {2 * MiB, 4 * MiB + 16}, {32 * MiB, 4 * MiB + 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(DedupEngine::get_initial_buffer_size(c.maximum), c.buffer) << c.maximum;
  }
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { DedupEngine::get_initial_buffer_size(32 * MiB + 1); }),
              Says("record size is too large [MaxBufferSize=33554432, maxRecordSize=33554433]"));
  EXPECT_THROW(BaseVarRecordWrite(file("big"), std::make_unique<VarHeader>(), 32 * MiB + 1), ex::InvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(file("big")));
  EXPECT_THROW(VarRecordIterator(file("big"), 32 * MiB + 1, readVarHeader), ex::InvalidArgument);
}

TEST_F(VarRecordTest, LongRecordGoesStraightToTheFileInOrder) {
  const std::string big(3 * MiB, 'B');
  BaseVarRecordWrite writer(file("long"), std::make_unique<VarHeader>(), 2 * MiB);
  writer.write("x", 1);
  writer.write(big.data(), static_cast<uint32_t>(big.size()));
  writer.write("y", 1);
  EXPECT_EQ(writer.getBufSize(), 4 * MiB + 16);
  writer.flush();
  EXPECT_EQ(readRecords(file("long"), 2 * MiB), (std::vector<std::string>{"x", big, "y"}));
}

TEST_F(VarRecordTest, BufferGrowsToTheNextMebibyteForARecordThatDoesNotFit) {
  const std::string record(4 * MiB + 13, 'r');
  BaseVarRecordWrite writer(file("grow"), std::make_unique<VarHeader>(), 8 * MiB);
  EXPECT_EQ(writer.getBufSize(), 4 * MiB + 16);
  writer.write(record.data(), static_cast<uint32_t>(record.size()));
  EXPECT_EQ(writer.getBufSize(), 5 * MiB + 4);
  writer.flush();
  VarRecordIterator it(file("grow"), 8 * MiB, readVarHeader);
  EXPECT_EQ(it.data(), record);
}

TEST_F(VarRecordTest, ReaderBufferGrowsForALongRecordAndShrinksAfterIt) {
  const std::string big(100000, 'b');
  writeRecords(file("mixed"), {"a", big, "c"}, 200000);
  VarRecordIterator it(file("mixed"), 1000, readVarHeader);
  EXPECT_EQ(it.bufSize(), 1u);
  it.advance();
  EXPECT_EQ(it.data(), big);
  EXPECT_EQ(it.bufSize(), big.size());
  it.advance();
  EXPECT_EQ(it.data(), "c");
  EXPECT_EQ(it.bufSize(), 1u) << "a buffer grown past the maximum is given back";
}

TEST_F(VarRecordTest, AppendAfterReopenContinuesCountAndChecksum) {
  writeRecords(file("log"), {"one", "two"});
  {
    BaseVarRecordWrite writer(file("log"), readVarHeader, 4096);
    writer.write("three", 5);
    EXPECT_EQ(writer.flush(), 3u);
  }
  const std::string bytes = readFile(file("log"));
  EXPECT_EQ(DedupEngine::be::load64(bytes.data() + 8), 3u);
  EXPECT_EQ(DedupEngine::be::load32(bytes.data() + 16), bodyCrc(bytes));
  EXPECT_EQ(readRecords(file("log")), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(VarRecordTest, TrailingBytesAreRefused) {
  writeRecords(file("log"), {"one", "two"});
  appendFile(file("log"), std::string("\0\0\0\1z", 5));
  const std::string bytes = readFile(file("log"));
  const uint32_t stored = DedupEngine::be::load32(bytes.data() + 16);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { BaseVarRecordWrite(file("log"), readVarHeader, 4096); }),
              Says("invalid record crc[" + std::to_string(bodyCrc(bytes)) + "][" + std::to_string(stored) + "], [" +
                   file("log") + "]"));

  VarRecordIterator it(file("log"), 4096, readVarHeader);
  EXPECT_EQ(it.data(), "one");
  it.advance();
  EXPECT_EQ(it.data(), "two");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { it.advance(); }),
              Says("invalid record crc[" + file("log") + "][" + std::to_string(stored) + "][" +
                   std::to_string(bodyCrc(bytes)) + "]"));

  // Also behind a file without records.
  writeRecords(file("none"), {});
  appendFile(file("none"), std::string("\0\0\0\0", 4));
  EXPECT_THROW(VarRecordIterator(file("none"), 4096, readVarHeader), ex::DataCorrupt);
}

TEST_F(VarRecordTest, LengthsAreCheckedAgainstTheFileBeforeAnythingIsAllocated) {
  writeRecords(file("log"), {"one"});
  patchFile(file("log"), 64, "\x7f\xff\xff\xff");
  EXPECT_THAT(
      raisedMessage<ex::DataCorrupt>([&] { VarRecordIterator(file("log"), 4096, readVarHeader); }),
      HasSubstr("record length beyond end of file: nextRecordSize[2147483647], left[3], [" + file("log") + "]"));

  writeRecords(file("tail"), {"one"});
  appendFile(file("tail"), "\xff\xff\xff\xf0");
  VarRecordIterator it(file("tail"), 4096, readVarHeader);
  EXPECT_THROW(it.advance(), ex::DataCorrupt);
}

TEST_F(VarRecordTest, TruncatedFilesAreDataCorrupt) {
  writeRecords(file("log"), {"one", "two"});
  const std::string bytes = readFile(file("log"));
  // The file ends inside the second length field.
  writeFile(file("field"), bytes.substr(0, 64 + 7 + 2));
  VarRecordIterator field(file("field"), 4096, readVarHeader);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { field.advance(); }),
              Says("impossible case: there should be data here: nextRecordSize[4], cbRead[2]"));
  // The file ends before a counted record.
  writeFile(file("missing"), bytes.substr(0, 64 + 7));
  VarRecordIterator missing(file("missing"), 4096, readVarHeader);
  EXPECT_EQ(missing.data(), "one");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { missing.advance(); }),
              Says("impossible case: there should be data here: nextRecordSize[4], cbRead[0]"));
  // The file ends inside a record.
  writeFile(file("record"), bytes.substr(0, 64 + 7 + 5));
  VarRecordIterator record(file("record"), 4096, readVarHeader);
  EXPECT_THROW(record.advance(), ex::DataCorrupt);
}

TEST_F(VarRecordTest, WriterIsFinalAfterFlushAndCreatesExclusively) {
  BaseVarRecordWrite writer(file("log"), std::make_unique<VarHeader>(), 4096);
  writer.flush();
  const std::string closed = "already flush [" + file("log") + "]";
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { writer.write("a", 1); }), Says(closed));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { writer.flush(); }), Says(closed));

  writeFile(file("taken"), "precious");
  EXPECT_THROW(BaseVarRecordWrite(file("taken"), std::make_unique<VarHeader>(), 4096), ex::FileExist);
  EXPECT_EQ(readFile(file("taken")), "precious");
}

TEST(VarRecordIteratorEmpty, EmptyIteratorIsAtItsEnd) {
  VarRecordIterator it;
  EXPECT_TRUE(it.isEnd());
  EXPECT_EQ(it.size(), 0u);
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.advance(); }), Says("iterator is empty"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.data(); }), Says("iterator is empty"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.index(); }), Says("iterator is empty"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.bufSize(); }), Says("iterator is empty"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.getPath(); }), Says("iterator is empty"));
}

using VarRecordDeathTest = VarRecordTest;

TEST_F(VarRecordDeathTest, UnflushedWriterEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BaseVarRecordWrite writer(file("log"), std::make_unique<VarHeader>(), 4096);
        writer.write("a", 1);
      },
      "");
  // While an exception unwinds the writer only lets go of its resources.
  try {
    BaseVarRecordWrite writer(file("unwound"), std::make_unique<VarHeader>(), 4096);
    writer.write("a", 1);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {}
  EXPECT_THROW(VarRecordIterator(file("unwound"), 4096, readVarHeader), ex::DataCorrupt);
}

}  // namespace
