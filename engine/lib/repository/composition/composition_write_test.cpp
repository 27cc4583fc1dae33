// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
#include <tolvdedup-engine/repository/composition_write.h>

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/checksum/crc32.h>

#include <tolvdedup-engine/testing/composition_test_util.h>
#include <tolvdedup-engine/testing/golden_file.h>

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::CompositionFile;
using DedupEngine::CompositionRead;
using DedupEngine::CompositionStatus;
using DedupEngine::CompositionWrite;
using DedupEngine::RecordHead;
using DedupEngine::SUB_FILE_SIZE;
using DedupEngine::testing::plainMap;
using DedupEngine::testing::readComposition;
using DedupEngine::testing::subFileExists;
using DedupEngine::testing::writeRecordEndingAt;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

constexpr uint64_t kTrailer0 = 16;  // the trailer of a record without maps

Json::Value pathAttributes(const std::string& path) {
  Json::Value attributes(Json::objectValue);
  attributes["path"] = path;
  return attributes;
}

// The head at `offset`, read back through a plain read-only handle.
RecordHead headAt(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t offset) {
  CompositionFile file(root, stream, session);
  return RecordHead(1, offset, file, 0);
}

class CompositionWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_.getCompPath().posix_str());
    fs::create_directories(repo_.getCompWritePath().posix_str());
  }

  tolvkit::Path repoComp() const { return repo_.getCompPath(); }
  tolvkit::Path areaComp() const { return repo_.getCompWritePath(); }

  tolvkit::testing::TempDir dir_;
  DedupEngine::Repository repo_{tolvkit::Path(dir_.path())};
};

TEST_F(CompositionWriteTest, NewCompositionMatchesGoldenBytes) {
  {
    CompositionWrite writer(repoComp(), 3, 5);
    EXPECT_EQ(writer.getCurOffset(), 64u);
    EXPECT_EQ(writer.start(3), 64u);
    writer.step(ChunkMapRead(0, ChunkAddress(3, 0x0102030405, 77), 9, 2, false));
    writer.step(ChunkMapRead(27 * 4096, 5, false));
    writer.step(ChunkMapRead(40 * 4096, ChunkAddress(1, 7, 0), 1, 0, true));
    const auto [mapEnd, end] = writer._end(true, pathAttributes("/home/u/a.txt"));
    EXPECT_EQ(mapEnd, 96u + 60);
    const uint64_t second = writer.start(0x1234);
    EXPECT_EQ(second, end);
    writer.step(ChunkMapRead(0xABCDEFull * 4096, ChunkAddress(0xFE, 0xFFFFFFFFFF, 8191), 1, 0, false));
    EXPECT_EQ(writer.suspend(), (std::set<uint64_t>{0}));
    writer.start(0);
    writer._end(true, pathAttributes("/empty"));
  }
  EXPECT_EQ(DedupEngine::getCompositionPath(repoComp(), 3, 5, 0).posix_str(), repoComp().posix_str() + "/3/5.com/c0");
  EXPECT_EQ(readComposition(repoComp(), 3, 5),
            DedupEngine::testing::readModuleGolden("repository", "composition_new.bin"));

  // What the head reader and the record reader make of it.
  const RecordHead head = headAt(repoComp(), 3, 5, 64);
  EXPECT_EQ(head.getStatus(), CompositionStatus::Complete);
  EXPECT_EQ(head.getHotId(), 3);
  EXPECT_EQ(head.getCount(), 3u);
  EXPECT_EQ(head.getFlags(), 1);
  EXPECT_EQ(head.getAttrLen(), 24u);
  CompositionRead reader(repoComp(), 3, 5, false, true);
  EXPECT_EQ(reader.prepare(64), std::make_tuple(uint16_t{0}, uint16_t{3}, uint64_t{3}));
  EXPECT_EQ(reader.readMap(), ChunkMapRead(0, ChunkAddress(3, 0x0102030405, 77), 9, 2, false));
  EXPECT_EQ(reader.readMap(), ChunkMapRead(27 * 4096, 5, false));
  EXPECT_TRUE(reader.readMap().isInherit());
  EXPECT_EQ(reader.readMap().getLength(), 0u);
  EXPECT_EQ(reader.getExtentAttr(64), pathAttributes("/home/u/a.txt"));
  EXPECT_EQ(std::get<0>(reader.prepare(headAt(repoComp(), 3, 5, 64).getRecordEnd(64))), 1);
}

TEST_F(CompositionWriteTest, FullBufferIsWrittenDuringStep) {
  CompositionWrite writer(repoComp(), 3, 5);
  writer.start(0);
  for (uint64_t i = 0; i < 2047; ++i) writer.step(plainMap(i));
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(repoComp(), 3, 5, 0).posix_str()), 64u);
  writer.step(plainMap(2047));
  EXPECT_EQ(writer.getCurOffset(), 96u + CompositionWrite::MAP_BUFFER_SIZE);
  const auto [mapEnd, end] = writer._end(false, Json::Value());
  EXPECT_EQ(mapEnd, 96u + CompositionWrite::MAP_BUFFER_SIZE);
  EXPECT_EQ(end - mapEnd, DedupEngine::Redundancy::getSize(40960, 8192));
}

TEST_F(CompositionWriteTest, RecordEndingAt2To24CreatesNoSubFileAndIsTheEndUntilAnotherFollows) {
  CompositionWrite writer(repoComp(), 3, 5);
  writeRecordEndingAt(writer, SUB_FILE_SIZE);
  EXPECT_FALSE(subFileExists(repoComp(), 3, 5, 1));
  EXPECT_EQ(CompositionRead::getRecordEndOffset(repoComp(), 3, 5, 64), std::make_pair(SUB_FILE_SIZE, true));

  // The next record's head is the first byte of sub-file 1.
  EXPECT_EQ(writer.start(9), SUB_FILE_SIZE);
  EXPECT_TRUE(subFileExists(repoComp(), 3, 5, 1));
  writer.step(plainMap(0));
  const uint64_t end = writer._end(true, pathAttributes("/b")).second;
  EXPECT_EQ(CompositionRead::getRecordEndOffset(repoComp(), 3, 5, 64), std::make_pair(SUB_FILE_SIZE, false));
  EXPECT_EQ(CompositionRead::getRecordEndOffset(repoComp(), 3, 5, SUB_FILE_SIZE), std::make_pair(end, true));
  EXPECT_EQ(headAt(repoComp(), 3, 5, SUB_FILE_SIZE).getHotId(), 9);
}

TEST_F(CompositionWriteTest, HeadStraddlingTheSubFileEndIsWrittenAcrossBoth) {
  CompositionWrite writer(repoComp(), 3, 5);
  writeRecordEndingAt(writer, SUB_FILE_SIZE - 16);
  const uint64_t head = writer.start(7);
  EXPECT_EQ(head, SUB_FILE_SIZE - 16);
  EXPECT_TRUE(subFileExists(repoComp(), 3, 5, 1));  // the maps start there
  EXPECT_EQ(writer.getCurOffset(), SUB_FILE_SIZE + 16);
  for (uint64_t i = 0; i < 3; ++i) writer.step(plainMap(i));
  writer._end(true, pathAttributes("/straddle"));

  const std::string c0 = tolvkit::testing::readFile(DedupEngine::getCompositionPath(repoComp(), 3, 5, 0).posix_str());
  const std::string c1 = tolvkit::testing::readFile(DedupEngine::getCompositionPath(repoComp(), 3, 5, 1).posix_str());
  ASSERT_EQ(c0.size(), SUB_FILE_SIZE);
  const RecordHead read = headAt(repoComp(), 3, 5, head);
  EXPECT_EQ(c0.substr(SUB_FILE_SIZE - 16) + c1.substr(0, 16),
            std::string(reinterpret_cast<const char*>(read.data()), 32));
  EXPECT_EQ(c0.substr(SUB_FILE_SIZE - 16, 2), "Mu");
  EXPECT_EQ(read.getCount(), 3u);

  CompositionRead reader(repoComp(), 3, 5, false, true);
  reader.prepare(head);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(reader.readMap(), plainMap(i));
  reader.readEndCheckCRC();
  EXPECT_EQ(reader.getExtentAttr(head), pathAttributes("/straddle"));
}

TEST_F(CompositionWriteTest, ResumedRecordEqualsASinglePassWrite) {
  constexpr uint64_t kFirst = 3000;  // ends inside a trailer block
  constexpr uint64_t kMore = 2500;
  // The reference: one pass.
  {
    CompositionWrite writer(repoComp(), 3, 100);
    writeRecordEndingAt(writer, 5000);
    writer.start(4);
    for (uint64_t i = 0; i < kFirst + kMore; ++i) writer.step(plainMap(i));
    writer._end(true, pathAttributes("/big"));
  }
  // Suspended in the repository, continued in the write area.
  uint64_t head = 0;
  {
    CompositionWrite writer(repoComp(), 3, 200);
    writeRecordEndingAt(writer, 5000);
    head = writer.start(4);
    for (uint64_t i = 0; i < kFirst; ++i) writer.step(plainMap(i));
    EXPECT_EQ(writer.suspend(), (std::set<uint64_t>{0}));
  }
  const RecordHead suspended = headAt(repoComp(), 3, 200, head);
  EXPECT_EQ(suspended.getStatus(), CompositionStatus::Suspended);
  EXPECT_EQ(suspended.getAttrLen(), 0u);
  EXPECT_EQ(suspended.getAttrCrc(), 0u);
  EXPECT_EQ(CompositionRead::getRecordEndOffset(repoComp(), 3, 200, head).second, true);

  CompositionWrite writer(areaComp(), 3, 200, head, repoComp());
  writer.resume(head);
  // Exactly the trailer is cut; the maps stay.
  const uint64_t mapEnd = head + 32 + 20 * kFirst;
  EXPECT_EQ(writer.getCurOffset(), mapEnd);
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(areaComp(), 3, 200, 0).posix_str()), mapEnd);
  EXPECT_EQ(readComposition(areaComp(), 3, 200), readComposition(repoComp(), 3, 200).substr(0, mapEnd));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.resume(head); }),
              HasSubstr("Invalid status to start a record[0][" + std::to_string(head) + "]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.step(plainMap(kFirst - 1)); }),
              HasSubstr("chunk map out of order"));
  for (uint64_t i = kFirst; i < kFirst + kMore; ++i) writer.step(plainMap(i));
  writer._end(true, pathAttributes("/big"));
  EXPECT_EQ(writer.getWrittenFiles(), (std::set<uint64_t>{0}));

  EXPECT_EQ(readComposition(areaComp(), 3, 200), readComposition(repoComp(), 3, 100));
}

TEST_F(CompositionWriteTest, ResumeOfAnEmptyRecordCutsOnlyItsTrailer) {
  uint64_t head = 0;
  {
    CompositionWrite writer(repoComp(), 3, 5);
    head = writer.start(2);
    writer.suspend();
  }
  CompositionWrite writer(repoComp(), 3, 5, head + 32 + kTrailer0, tolvkit::Path());
  writer.resume(head);
  EXPECT_EQ(writer.getCurOffset(), head + 32);
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(repoComp(), 3, 5, 0).posix_str()), head + 32);
  writer.step(plainMap(0));
  writer._end(true, pathAttributes("/e"));
  EXPECT_EQ(headAt(repoComp(), 3, 5, head).getCount(), 1u);
  EXPECT_EQ(headAt(repoComp(), 3, 5, head).getHotId(), 2);
}

TEST_F(CompositionWriteTest, ResumeRefusesCompleteRecordsAndRecordsWithBytesAfterThem) {
  uint64_t complete = 0;
  uint64_t suspended = 0;
  {
    CompositionWrite writer(repoComp(), 3, 5);
    complete = writer.start(1);
    writer.step(plainMap(0));
    writer._end(true, pathAttributes("/c"));
    suspended = writer.start(1);
    writer.step(plainMap(0));
    writer.suspend();
    writer.start(1);
    writer._end(true, pathAttributes("/after"));
  }
  const std::string before = readComposition(repoComp(), 3, 5);
  {
    CompositionWrite writer(repoComp(), 3, 5, complete, tolvkit::Path());
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.resume(complete); }),
                EndsWith("Invalid record status to resume[0]"));
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.resume(suspended); }), HasSubstr("is not EOF. file["));
    // The writer is still idle and may be used.
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.step(plainMap(0)); }),
                EndsWith("Bug: invalid workflow"));
  }
  EXPECT_EQ(readComposition(repoComp(), 3, 5), before);
}

TEST_F(CompositionWriteTest, ResumeAcrossASubFileEndRecreatesTheCutSubFile) {
  // A suspended record whose maps end in sub-file 0 and whose trailer runs into sub-file 1.
  constexpr uint64_t kFirst = 2000;
  const uint64_t head = SUB_FILE_SIZE - 100 - 32 - 20 * kFirst;
  {
    CompositionWrite writer(repoComp(), 3, 100);
    writeRecordEndingAt(writer, head);
    writer.start(4);
    for (uint64_t i = 0; i < kFirst + 1000; ++i) writer.step(plainMap(i));
    writer._end(true, pathAttributes("/x"));
  }
  {
    CompositionWrite writer(repoComp(), 3, 200);
    writeRecordEndingAt(writer, head);
    writer.start(4);
    for (uint64_t i = 0; i < kFirst; ++i) writer.step(plainMap(i));
    EXPECT_EQ(writer.suspend(), (std::set<uint64_t>{0, 1}));
  }
  ASSERT_TRUE(subFileExists(repoComp(), 3, 200, 1));

  CompositionWrite writer(areaComp(), 3, 200, head, repoComp());
  writer.resume(head);
  EXPECT_FALSE(subFileExists(areaComp(), 3, 200, 1));
  // The repository's sub-file 1 was cut off, so it may be created in the write area.
  for (uint64_t i = kFirst; i < kFirst + 1000; ++i) writer.step(plainMap(i));
  writer._end(true, pathAttributes("/x"));
  EXPECT_EQ(writer.getWrittenFiles(), (std::set<uint64_t>{0, 1}));
  EXPECT_EQ(readComposition(areaComp(), 3, 200), readComposition(repoComp(), 3, 100));
}

TEST_F(CompositionWriteTest, RefusalsLeaveTheWriterAsItWas) {
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { CompositionWrite(areaComp(), 3, 5, 10, repoComp()); }),
              EndsWith("invalid startOff[10] to resume[" + repoComp().posix_str() + "]"));
  {
    CompositionWrite writer(repoComp(), 3, 5);
    EXPECT_THROW(CompositionWrite(repoComp(), 3, 5), ex::FileExist);
    writer.start(1);
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.start(1); }),
                EndsWith("Invalid status to start a record[0][64]"));
    writer.step(ChunkMapRead(8192, ChunkAddress(1, 1, 0), 2, 0, false));
    // A map starting inside the previous one is refused; one starting at its end is not.
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.step(plainMap(2)); }),
                EndsWith("chunk map out of order, ckMap offset[8192], stepOff[16384]"));
    writer.step(plainMap(4));
    writer._end(true, pathAttributes("/r"));
    EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer._end(true, pathAttributes("/r")); }),
                EndsWith("Bug: invalid workflow"));
  }
  EXPECT_EQ(headAt(repoComp(), 3, 5, 64).getCount(), 2u);

  // A record may only start where the composition ends.
  CompositionWrite writer(repoComp(), 3, 5, 64, tolvkit::Path());
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.start(1); }), HasSubstr("is not EOF. file["));
}

TEST_F(CompositionWriteTest, DestroyingAnOpenRecordWarnsAndWritesNoHead) {
  const std::string log = dir_.file("test.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 10, Logger::THREAD_SAFE), 0);
  {
    CompositionWrite writer(repoComp(), 3, 5);
    writer.start(1);
    writer.step(plainMap(0));
  }
  Logger::Destroy();
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("[WARNIN]"));
  EXPECT_THAT(text.str(), HasSubstr("destruct composition file without end[" +
                                    DedupEngine::getCompositionPath(repoComp(), 3, 5, 0).posix_str() + "]"));
  EXPECT_EQ(fs::file_size(DedupEngine::getCompositionPath(repoComp(), 3, 5, 0).posix_str()), 64u);
}

TEST(RecordHead, ChecksMagicAndCrcBeforeStatus) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path root(dir.path());
  {
    CompositionWrite writer(root, 3, 5);
    writer.start(1);
    writer._end(true, pathAttributes("/h"));
  }
  const auto corrupt = [&](uint64_t offset, const std::string& bytes) {
    DedupEngine::testing::patchLogical(root, 3, 5, offset, bytes);
  };
  const RecordHead good = headAt(root, 3, 5, 64);
  std::string bytes(reinterpret_cast<const char*>(good.data()), 32);

  // Status 2 under a valid CRC: read, and refused only when asked for.
  bytes[3] = 2;
  std::string crc(4, '\0');
  DedupEngine::be::store32(crc.data(), crc32(0, bytes.data(), 28));
  corrupt(64, bytes.substr(0, 28) + crc);
  const RecordHead status2 = headAt(root, 3, 5, 64);
  EXPECT_EQ(status2.getRawStatus(), 2);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { status2.getStatus(); }),
              EndsWith("Invalid compostion status[2]"));

  // A wrong CRC field alone is refused before the status is looked at.
  corrupt(64 + 28, std::string(4, '\x11'));
  EXPECT_THAT(
      raisedMessage<ex::DataCorrupt>([&] { headAt(root, 3, 5, 64); }),
      HasSubstr("invalid composition record head CRC[" + std::to_string(crc32(0, bytes.data(), 28)) + "][64]["));
  corrupt(64, "Xu");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { headAt(root, 3, 5, 64); }),
              HasSubstr("invalid composition record head magic["));

  EXPECT_THAT(raisedMessage<dex::NotSupportOlderVersion>([] { RecordHead::getLength(0); }),
              EndsWith("Not support old composition[0]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([] { RecordHead::getLength(2); }), EndsWith("Invalid major [2]"));
  EXPECT_THAT(raisedMessage<dex::NotSupportOlderVersion>([] { DedupEngine::get_map_length(0); }),
              EndsWith("Older format not support[0]"));
  EXPECT_EQ(DedupEngine::get_map_length(1), 20u);
}

}  // namespace
