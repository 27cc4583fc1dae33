#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/index_var_record.h>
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

using DedupEngine::IndexVarRecordIterator;
using DedupEngine::IndexVarRecordWrite;
using DedupEngine::testing::appendFile;
using DedupEngine::testing::fileSize;
using DedupEngine::testing::IdxHeader;
using DedupEngine::testing::patchFile;
using DedupEngine::testing::readFile;
using DedupEngine::testing::readIdxHeader;
using DedupEngine::testing::Says;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

class IndexVarRecordTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }

  void writeRecords(const std::string& path, const std::vector<std::string>& records, size_t maxRecord = 4096) {
    IndexVarRecordWrite writer(path, std::make_unique<IdxHeader>(), maxRecord);
    for (const auto& r : records) writer.write(r.data(), static_cast<uint32_t>(r.size()));
    EXPECT_EQ(writer.flush(), records.size());
  }

  std::vector<std::string> readRecords(const std::string& path, size_t maxRecord = 4096, bool verify = true) {
    IndexVarRecordIterator it(path, maxRecord, readIdxHeader, verify);
    std::vector<std::string> records;
    for (; !it.isEnd(); it.advance()) records.push_back(it.data());
    return records;
  }

  static uint64_t sizeBlockOffset(const std::string& bytes) { return DedupEngine::be::load64(bytes.data() + 20); }

  tolvkit::testing::TempDir dir_;
};

TEST_F(IndexVarRecordTest, WrittenFileMatchesGoldenBytes) {
  writeRecords(file("idx"), {"a", "", "bcd"});
  const std::string bytes = readFile(file("idx"));
  EXPECT_EQ(bytes, DedupEngine::testing::utilGolden("index_var_records.bin"));
  EXPECT_EQ(bytes.size(), 64u + 4 + 12);
  EXPECT_EQ(sizeBlockOffset(bytes), 68u);
  EXPECT_EQ(bytes.substr(68), std::string("\0\0\0\1\0\0\0\0\0\0\0\3", 12));
  EXPECT_EQ(DedupEngine::be::load32(bytes.data() + 16), crc32(0, "abcd", 4));
  EXPECT_EQ(readRecords(file("idx")), (std::vector<std::string>{"a", "", "bcd"}));
}

TEST_F(IndexVarRecordTest, EmptyFileIsHeaderOnly) {
  writeRecords(file("empty"), {});
  const std::string bytes = readFile(file("empty"));
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(sizeBlockOffset(bytes), 64u);
  EXPECT_EQ(DedupEngine::be::load32(bytes.data() + 16), 0u);
  EXPECT_EQ(DedupEngine::be::load32(bytes.data() + 28), 0u);
  EXPECT_TRUE(readRecords(file("empty")).empty());
}

TEST_F(IndexVarRecordTest, MoveIdxToJumpsBothWays) {
  writeRecords(file("idx"), {"a", "", "bcd"});
  IndexVarRecordIterator it(file("idx"), 4096, readIdxHeader, true);
  it.moveIdxTo(2);
  EXPECT_EQ(it.data(), "bcd");
  it.moveIdxTo(1);
  EXPECT_EQ(it.data(), "");
  it.moveIdxTo(3);
  EXPECT_TRUE(it.isEnd());
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { it.data(); }),
              Says("[" + file("idx") + "] can not read since EOF of data "));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { it.moveIdxTo(4); }),
              Says("invalid record index[4], recNum[3], [" + file("idx") + "]"));
  it.moveIdxTo(0);
  EXPECT_EQ(it.data(), "a");
}

TEST_F(IndexVarRecordTest, ManyRecordsAcrossRefillsAndJumps) {
  std::vector<std::string> records;
  for (int i = 0; i < 5000; ++i)
    records.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
  writeRecords(file("many"), records);
  EXPECT_EQ(readRecords(file("many")), records);
  IndexVarRecordIterator it(file("many"), 4096, readIdxHeader, false);
  for (uint32_t i : {4999u, 17u, 2500u, 0u, 3333u}) {
    it.moveIdxTo(i);
    EXPECT_EQ(it.index(), i);
    EXPECT_EQ(it.data(), records[i]);
  }
}

TEST_F(IndexVarRecordTest, BufferSizeFollowsTheMaximumRecordSize) {
  const std::string record(65537, 'r');
  {
    IndexVarRecordWrite writer(file("small"), std::make_unique<IdxHeader>(), 16384);
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { writer.write(record.data(), 65537); }),
                Says("Write length bigger than buffer max size [cbRec=65537, _bufSize=65536]"));
    writer.write(record.data(), 65536);
    writer.flush();
  }
  writeRecords(file("large"), {record, "x"}, 16385);
  EXPECT_EQ(readRecords(file("large"), 16385), (std::vector<std::string>{record, "x"}));
}

TEST_F(IndexVarRecordTest, SmallReaderBufferFailsTheRefillAtTheLongRecord) {
  writeRecords(file("idx"), {"a", std::string(70000, 'L'), "b"}, 65536);
  IndexVarRecordIterator it(file("idx"), 1024, readIdxHeader, true);
  EXPECT_EQ(it.data(), "a");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { it.advance(); }),
              HasSubstr("[" + file("idx") + "] data may be corrupted to parse: file offset["));
}

TEST_F(IndexVarRecordTest, AppendAfterReopenMovesTheSizeBlock) {
  writeRecords(file("idx"), {"a", "", "bcd"});
  const uint64_t before = fileSize(file("idx"));
  {
    IndexVarRecordWrite writer(file("idx"), readIdxHeader, 4096, /*verify=*/true);
    writer.write("efghij", 6);
    EXPECT_EQ(writer.flush(), 4u);
  }
  const std::string bytes = readFile(file("idx"));
  EXPECT_EQ(bytes.size(), before + 4 + 6);
  EXPECT_EQ(sizeBlockOffset(bytes), 68u + 6);
  EXPECT_EQ(readRecords(file("idx"), 4096, true), (std::vector<std::string>{"a", "", "bcd", "efghij"}));
}

TEST_F(IndexVarRecordTest, VerificationFindsDamageInEitherArea) {
  writeRecords(file("idx"), {"a", "", "bcd"});
  const std::string good = readFile(file("idx"));

  patchFile(file("idx"), 65, "X");  // record area
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { readRecords(file("idx"), 4096, true); }),
              Says("Invalid crc [fileCrc=" + std::to_string(crc32(0, "aXcd", 4)) +
                   ", targetCrc=" + std::to_string(crc32(0, "abcd", 4)) + ", path=" + file("idx") + "]"));
  EXPECT_EQ(readRecords(file("idx"), 4096, false), (std::vector<std::string>{"a", "", "Xcd"}));
  EXPECT_THROW(IndexVarRecordWrite(file("idx"), readIdxHeader, 4096, true), ex::DataCorrupt);

  writeFile(file("idx"), good);
  patchFile(file("idx"), 75, "\2");  // size block: lengths 1, 2, 3 no longer add up to the area
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { readRecords(file("idx"), 4096, false); }),
              Says("invalid size block[" + file("idx") + "], recNum[3], offset[68], file size[80]"));
}

// The size block is located from the header: it must lie inside the file and end it.
TEST_F(IndexVarRecordTest, SizeBlockOutsideTheFileIsRefused) {
  writeRecords(file("idx"), {"a", "", "bcd"});
  const std::string good = readFile(file("idx"));
  writeFile(file("cut"), good.substr(0, good.size() - 4));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { readRecords(file("cut"), 4096, false); }),
              Says("invalid size block[" + file("cut") + "], recNum[3], offset[68], file size[76]"));
  writeFile(file("long"), good + "tail");
  EXPECT_THROW(readRecords(file("long"), 4096, false), ex::DataCorrupt);
  EXPECT_THROW(IndexVarRecordWrite(file("long"), readIdxHeader, 4096, false), ex::DataCorrupt);

  // A count of 2^32 records could not be addressed.
  IdxHeader header;
  header.setRecNum(uint64_t{1} << 32);
  header.setSizeBlockOffset(64);
  writeFile(file("huge"), std::string(header.output(), 64));
  EXPECT_THROW(readRecords(file("huge"), 4096, false), ex::DataCorrupt);
}

TEST_F(IndexVarRecordTest, MaximumAboveOneMebibyteIsRefused) {
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                  [&] { IndexVarRecordWrite(file("w"), std::make_unique<IdxHeader>(), 1048577); }),
              Says("invalid record len [1048577] max[1048576], [" + file("w") + "]"));
  EXPECT_FALSE(std::filesystem::exists(file("w")));
  writeRecords(file("idx"), {"a"});
  EXPECT_THAT(
      raisedMessage<ex::InvalidArgument>([&] { IndexVarRecordIterator(file("idx"), 1048577, readIdxHeader, false); }),
      Says("[" + file("idx") + "] max record size can not exceed 1048576. [record size=1048577]"));
}

TEST_F(IndexVarRecordTest, WriterIsFinalAfterFlushAndCreatesExclusively) {
  IndexVarRecordWrite writer(file("idx"), std::make_unique<IdxHeader>(), 4096);
  writer.flush();
  const std::string closed = "already flush [" + file("idx") + "]";
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { writer.write("a", 1); }), Says(closed));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { writer.flush(); }), Says(closed));
  writeFile(file("taken"), "precious");
  EXPECT_THROW(IndexVarRecordWrite(file("taken"), std::make_unique<IdxHeader>(), 4096), ex::FileExist);
  EXPECT_EQ(readFile(file("taken")), "precious");
}

using IndexVarRecordDeathTest = IndexVarRecordTest;

TEST_F(IndexVarRecordDeathTest, UnflushedWriterLogsAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Logger::Initialize(Logger::TYPE_STDERR, "", "", "", 10, Logger::THREAD_SAFE);
        IndexVarRecordWrite writer(file("idx"), std::make_unique<IdxHeader>(), 4096);
        writer.write("a", 1);
      },
      "IndexVarRecordWrite destructed but NOT flushed yet\\. \\[fd\\.path=.*idx\\]");
  try {
    IndexVarRecordWrite writer(file("unwound"), std::make_unique<IdxHeader>(), 4096);
    writer.write("a", 1);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(fileSize(file("unwound")), 0u);
}

}  // namespace
