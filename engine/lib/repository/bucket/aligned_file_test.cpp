/*
 * Exercises AlignedFile and its two storage back-ends on real files in temporary pools. A
 * zero-filled slot table is mapped into each AlignedFile, whose back-end writes below the write
 * pool and reads below the repository pool or the write pool. Because the mapping is shared, a
 * file object built later in a test sees the slots recorded by an earlier one, which is how the
 * write-then-read tests hand over their state. Some tests drive FingerPrintIO directly, to check
 * sub-file boundaries, copying and the choice of pool without a table. Refused calls are checked
 * through the exception type and part of its message.
 */
#include <tolvdedup-engine/repository/aligned_file.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace {

using DedupEngine::AlignedFile;
using DedupEngine::FingerPrintIO;
using DedupEngine::GroupID;
using DedupEngine::GroupSegID;
using DedupEngine::InfoIO;
using DedupEngine::testing::EndsWithText;
using DedupEngine::testing::fingerprintsOf;
using DedupEngine::testing::TempPools;
using DedupEngine::testing::writeBytes;
using testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

// Size of one fingerprint sub-file; an offset of 4194304 is the first byte of segment 1.
constexpr uint32_t MiB4 = 0x400000;

// Supplies an empty table and a pair of pools for every test. An all-zero descriptor counts as an
// empty slot, so the table needs no further set-up.
class AlignedFileTest : public ::testing::Test {
 protected:
  // The table file must have its full size before it is mapped, since touching mapped pages beyond
  // the end of a file raises SIGBUS.
  AlignedFileTest() { writeBytes(tablePath(), std::string(AlignedFile::TABLE_SIZE, '\0')); }

  tolvkit::Path tablePath() const { return tolvkit::Path(pools_.file("table")); }

  // MAP_SHARED matters here: slots set through one mapping have to be visible to the next
  // AlignedFile built on the same table.
  tolvkit::ScopedMmap mapTable() const {
    return tolvkit::ScopedMmap(tablePath(), 0, AlignedFile::TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, false,
                               std::nullopt);
  }

  // The fingerprint layout: 32-byte records with a slot CRC, data from 0.
  AlignedFile fingerprints(bool readOnly, FingerPrintIO::SegmentDone done = nullptr) const {
    // Each call builds a new mapping and a new back-end, so calling it twice in a test acts like
    // closing and reopening the bucket, with nothing carried over but the files.
    return AlignedFile(32, true, mapTable(),
                       std::make_unique<FingerPrintIO>(pools_.repoPool(), pools_.writePool(), group_, readOnly,
                                                       std::move(done), false),
                       0);
  }

  tolvkit::Path segment(const tolvkit::Path& pool, uint16_t k) const {
    return DedupEngine::getFingerPrintPath(pool, GroupSegID{group_, k});
  }

  TempPools pools_;
  GroupID group_{3, 2048};
};

// Slot 0 holds 96 bytes and takes block 0. Slot 2 therefore starts at 4096; its 6400 bytes round
// up to 8192, which puts slot 5 at 12288. One record there takes a whole block, so the next free
// offset is 16384.
TEST_F(AlignedFileTest, SlotsStartAfterTheNearestLowerSlotRoundedToABlock) {
  AlignedFile file = fingerprints(false);
  const std::string data = fingerprintsOf(1, 300);
  EXPECT_EQ(file.append(0, data.data(), 3, true), 3);
  file.append(2, data.data(), 200, true);  // 6400 bytes: two blocks
  file.append(5, data.data(), 1, true);    // slots 3 and 4 stay empty
  EXPECT_EQ(file._cmeta(0).offset(), 0u);
  EXPECT_EQ(file._cmeta(2).offset(), 4096u);
  EXPECT_EQ(file._cmeta(5).offset(), 4096u + 8192u);
  EXPECT_TRUE(file._cmeta(3).empty());
  // The argument is an exclusive upper bound: slots below 6 are considered, and with 0 there is no
  // lower slot, so the result is the data start.
  EXPECT_EQ(file.findLastOffset(6), 16384u);
  EXPECT_EQ(file.findLastOffset(0), 0u);

  // Descriptor bytes: (offset / 4096) << 15 | count, then the CRC of the slot's data.
  const auto* raw = static_cast<const uint8_t*>(file.table()) + 2 * 8;
  // Offset 4096 is block 1, and 1 << 15 is 0x8000; adding the count 200 (0xC8) gives 0x000080C8.
  // It is stored with the high byte first, whatever the byte order of the host.
  const uint8_t expectedWord[4] = {0x00, 0x00, 0x80, 0xC8};
  EXPECT_EQ(std::memcmp(raw, expectedWord, 4), 0);
  const uint32_t crc = crc32(0, data.data(), 6400);
  // The CRC is big-endian as well, and covers the 6400 bytes of records without the padding that
  // fills the second block.
  EXPECT_EQ(uint32_t{raw[4]} << 24 | uint32_t{raw[5]} << 16 | uint32_t{raw[6]} << 8 | raw[7], crc);
  EXPECT_EQ(file._cmeta(2).crc(), crc);
}

// Slot 0 begins at the data offset 20480, not at 0, and one 4096-byte record moves slot 1 to
// 24576. With slot CRCs switched off the descriptor keeps 0 in the CRC field.
TEST_F(AlignedFileTest, InformationLayoutStartsAtItsDataOffsetWithoutSlotCrc) {
  const tolvkit::Path info = DedupEngine::prepareBucketInfoPath(pools_.repoPool(), group_);
  // InfoIO opens its file for writing without O_CREAT, so the information file has to exist first.
  writeBytes(info, std::string(20480, '\0'));
  AlignedFile file(4096, false, mapTable(), std::make_unique<InfoIO>(pools_.repoPool(), group_, false, false), 20480);
  const std::string record(4096, 'r');
  file.append(0, record.data(), 1, false);
  file.append(1, record.data(), 1, false);
  EXPECT_EQ(file._cmeta(0).offset(), 20480u);
  EXPECT_EQ(file._cmeta(1).offset(), 24576u);
  EXPECT_EQ(file._cmeta(1).crc(), 0u);
  EXPECT_EQ(tolvkit::testing::readFile(info.posix_str()).substr(24576), record);
}

// Three records are 96 bytes, so 4000 zero bytes follow to complete the 4096-byte block. Every
// slot can thus start on a block boundary.
TEST_F(AlignedFileTest, ShortWriteIsOneZeroPaddedBlock) {
  AlignedFile file = fingerprints(false);
  const std::string data = fingerprintsOf(1, 3);
  file.append(0, data.data(), 3, true);
  file.flush();
  const std::string written = tolvkit::testing::readFile(segment(pools_.writePool(), 0).posix_str());
  ASSERT_EQ(written.size(), 4096u);
  EXPECT_EQ(written.substr(0, 96), data);
  EXPECT_EQ(written.substr(96), std::string(4000, '\0'));
}

// 128 bytes written 64 bytes before the boundary are split evenly: 64 end segment 0 and 64 begin
// segment 1. The callback names segment 0 alone, because flush() syncs the last sub-file without
// reporting it.
TEST_F(AlignedFileTest, WriteAcrossASegmentBoundaryCreatesTheNextSegmentExclusively) {
  std::vector<std::string> finished;
  FingerPrintIO io(
      pools_.repoPool(), pools_.writePool(), group_, false,
      [&](const tolvkit::Path& path) { finished.push_back(path.posix_str()); }, false);
  const std::string data = fingerprintsOf(2, 4);  // 128 bytes
  io.pwrite(data.data(), 128, MiB4 - 64, true);
  const auto [modified, created] = io.flush();
  EXPECT_TRUE(modified.empty());
  EXPECT_EQ(created, (std::set<GroupSegID>{{group_, 0}, {group_, 1}}));
  // Segment 0 was finished (synced) before segment 1 was started.
  EXPECT_EQ(finished, std::vector<std::string>{segment(pools_.writePool(), 0).posix_str()});
  const std::string first = tolvkit::testing::readFile(segment(pools_.writePool(), 0).posix_str());
  // The write began deep inside a new file, so the part before it is a hole that reads as zeros
  // and counts towards the size.
  ASSERT_EQ(first.size(), MiB4);
  EXPECT_EQ(first.substr(MiB4 - 64), data.substr(0, 64));
  EXPECT_EQ(tolvkit::testing::readFile(segment(pools_.writePool(), 1).posix_str()), data.substr(64));

  // A segment reached by moving on must be new: an existing one is refused.
  TempPools other;
  // The same group as the fixture's, but in other pools, where only segment 1 is present. The
  // first 64 bytes go to a new segment 0; moving on then opens segment 1 with O_EXCL, which fails.
  const GroupID group(3, 2048);
  writeBytes(DedupEngine::prepareFingerPrintPath(other.writePool(), {group, 1}), "stale");
  FingerPrintIO again(other.repoPool(), other.writePool(), group, false, nullptr, false);
  EXPECT_THAT(raisedMessage<ex::FileExist>([&] { again.pwrite(data.data(), 128, MiB4 - 64, true); }),
              HasSubstr("_1.fgp"));
}

// With no file open yet, a start inside the segment and fresh set to false, the back-end copies
// the repository's sub-file before writing. The segment is reported as modified rather than
// created, and the repository's own file keeps its 4096 bytes.
TEST_F(AlignedFileTest, ContinuingARepositorySegmentWritesACopyInTheWriteArea) {
  const std::string committed(4096, 'c');
  writeBytes(DedupEngine::prepareFingerPrintPath(pools_.repoPool(), {group_, 0}), committed);
  FingerPrintIO io(pools_.repoPool(), pools_.writePool(), group_, false, nullptr, false);
  const std::string more(4096, 'n');
  io.pwrite(more.data(), more.size(), 4096, false);
  const auto [modified, created] = io.flush();
  EXPECT_EQ(modified, (std::set<GroupSegID>{{group_, 0}}));
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(tolvkit::testing::readFile(segment(pools_.writePool(), 0).posix_str()), committed + more);
  EXPECT_EQ(tolvkit::testing::readFile(segment(pools_.repoPool(), 0).posix_str()), committed);
}

// Both pools hold segment 0 with different content, so the letter read back shows which file was
// used. The second read stays in the same segment but still has to open the write-area file, as
// the repository's is open at that point.
TEST_F(AlignedFileTest, CommittedDataIsReadFromTheRepositoryAndUncommittedFromTheWriteArea) {
  writeBytes(DedupEngine::prepareFingerPrintPath(pools_.repoPool(), {group_, 0}), std::string(4096, 'R'));
  writeBytes(DedupEngine::prepareFingerPrintPath(pools_.writePool(), {group_, 0}), std::string(4096, 'W'));
  FingerPrintIO io(pools_.repoPool(), pools_.writePool(), group_, true, nullptr, false);
  char buffer[16];
  io.pread(buffer, sizeof(buffer), 100, true);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(16, 'R'));
  io.pread(buffer, sizeof(buffer), 100, false);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(16, 'W'));
  EXPECT_EQ(io.getPath().posix_str(), segment(pools_.writePool(), 0).posix_str());

  // A sub-file that ends early is damage.
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { io.pread(buffer, sizeof(buffer), 4090, false); }),
              HasSubstr("Invalid read range[4090][16]["));
}

// The direction is fixed at construction, and a call the other way is refused before any file is
// opened. That is why the path in the message is empty. Remote access is refused in the
// constructors unless it is read-only.
TEST_F(AlignedFileTest, BackEndsRefuseTheWrongDirection) {
  FingerPrintIO reader(pools_.repoPool(), pools_.writePool(), group_, true, nullptr, false);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.pwrite("x", 1, 0, true); }),
              EndsWithText("Invalid workflow[]"));
  FingerPrintIO writer(pools_.repoPool(), pools_.writePool(), group_, false, nullptr, false);
  char byte;
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { writer.pread(&byte, 1, 0, true); }),
              EndsWithText("Invalid workflow[]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                  [&] { FingerPrintIO(pools_.repoPool(), pools_.writePool(), group_, false, nullptr, true); }),
              HasSubstr("open remote file without read only mode["));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { InfoIO(pools_.repoPool(), group_, false, true); }),
              HasSubstr("open remote file without read only mode["));
}

// Covers the limits of a slot: an occupied slot is not overwritten by append, 1024 is the first
// index out of range, and a count has 15 bits, so 32767 is the largest and 0x8000 is refused. A
// null buffer is refused when records are asked for.
TEST_F(AlignedFileTest, SlotRefusals) {
  AlignedFile file = fingerprints(false);
  const std::string data = fingerprintsOf(1, 10);
  file.append(0, data.data(), 10, true);
  const std::string path = segment(pools_.writePool(), 0).posix_str();
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { file.append(0, data.data(), 10, true); }),
              EndsWithText("Try to append at a dirty slot[0], [" + path + "]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { file.append(1024, data.data(), 1, true); }),
              EndsWithText("index out of range[1024]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { file.append(1, data.data(), 0x8000, true); }),
              HasSubstr("recNum[32768]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { file.append(1, nullptr, 1, true); }), HasSubstr("recNum[1]"));
  // An offset must be a multiple of 4096 and its block number must fit the 17 bits left above the
  // count. 0x20000000 / 4096 is 131072, or 2^17, the first value that does not fit. A refused
  // set() leaves the descriptor empty.
  AlignedFile::Meta meta{};
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { meta.set(4097, 1, 0); }), EndsWithText("offset[4097], num[1]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { meta.set(0, 0x8000, 0); }),
              EndsWithText("offset[0], num[32768]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { meta.set(0x20000000, 1, 0); }),
              EndsWithText("offset[536870912], num[1]"));
  EXPECT_TRUE(meta.empty());
}

TEST_F(AlignedFileTest, ReadsCheckTheSlotCrc) {
  {
    AlignedFile file = fingerprints(false);
    const std::string data = fingerprintsOf(1, 10);
    file.append(0, data.data(), 10, true);
    file.flush();
  }
  // The writer left its data in the write pool, while read(..., true) looks in the repository
  // pool. Copying the sub-file stands for the commit.
  writeBytes(DedupEngine::prepareFingerPrintPath(pools_.repoPool(), {group_, 0}),
             tolvkit::testing::readFile(segment(pools_.writePool(), 0).posix_str()));
  AlignedFile reader = fingerprints(true);
  const auto [records, count] = reader.read(0, true);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(std::string(records.get(), 320), fingerprintsOf(1, 10));
  const std::string repoPath = segment(pools_.repoPool(), 0).posix_str();
  // Slot 4 was never filled, which gives DataNotExist and not an empty result. The path in the
  // message is that of the sub-file opened by the previous read.
  EXPECT_THAT(raisedMessage<dex::DataNotExist>([&] { reader.read(4, true); }),
              EndsWithText("Missing[" + repoPath + "][4]"));

  std::string damaged = tolvkit::testing::readFile(segment(pools_.repoPool(), 0).posix_str());
  // One flipped bit in the first record is enough to break the slot's CRC, which the table still
  // holds for the undamaged data.
  damaged[5] ^= 1;
  writeBytes(segment(pools_.repoPool(), 0), damaged);
  AlignedFile again = fingerprints(true);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { again.read(0, true); }), HasSubstr("Wrong chunk hash crc["));
}

// appendAdv returns one CRC per block, and partial reads check whole blocks against that list, so
// a few records can be verified without reading the whole slot.
TEST_F(AlignedFileTest, PartialReadsMergeBlockRangesAndVerifyEveryBlock) {
  const std::string data = fingerprintsOf(1, 300);  // 9600 bytes, three blocks
  std::vector<uint32_t> crcs;
  {
    AlignedFile file = fingerprints(false);
    crcs = file.appendAdv(0, data.data(), 300, true);
    file.flush();
  }
  ASSERT_EQ(crcs, AlignedFile::cal_block_crc(data.data(), data.size()));
  ASSERT_EQ(crcs.size(), 3u);
  // The last block's CRC covers the 1408 bytes in use (9600 - 8192) and leaves out the zero
  // padding.
  EXPECT_EQ(crcs[2], crc32(0, data.data() + 8192, 1408));
  AlignedFile reader = fingerprints(true);

  // Records 0-9 lie in block 0, 200-209 in block 1: one block range [0, 2).
  const auto [records, total] = reader.readAdv(0, {{0, 10}, {200, 10}}, crcs, false);
  EXPECT_EQ(total, 20);
  EXPECT_EQ(std::string(records.get(), 640), data.substr(0, 320) + data.substr(6400, 320));
  // Records 290-299 start at byte 9280, in the short last block, so this read has to verify 1408
  // bytes instead of a full block.
  const auto [tail, tailCount] = reader.readAdv(0, {{290, 10}}, crcs, false);
  EXPECT_EQ(std::string(tail.get(), 320), data.substr(9280));
  EXPECT_EQ(tailCount, 10);

  // Ranges may not overlap: the second one starts at record 5, inside the first, which runs to
  // record 9. A range of zero records is refused too, whereas an empty list of ranges is accepted
  // and yields nothing.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] {
                reader.readAdv(0, {{0, 10}, {5, 2}}, crcs, false);
              }),
              EndsWithText("Invalid read range"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] {
                reader.readAdv(0, {{0, 0}}, crcs, false);
              }),
              EndsWithText("Invalid read range"));
  const auto [none, noneCount] = reader.readAdv(0, {}, crcs, false);
  EXPECT_EQ(noneCount, 0);

  // A list that does not cover the blocks read is refused rather than left unchecked.
  const std::string path = segment(pools_.writePool(), 0).posix_str();
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] {
                reader._readBlock(0, {0, 2}, {crcs[0]}, false);
              }),
              EndsWithText("Too few block crc[1][2][" + path + "]"));
  std::vector<uint32_t> wrong = crcs;
  // Record 200 starts at byte 6400 and so lies in block 1. Only that block is read, and its
  // altered CRC is the one named in the message.
  wrong[1] ^= 1;
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] {
                reader.readAdv(0, {{200, 1}}, wrong, false);
              }),
              EndsWithText("Record[0], blkIdx[1], path[" + path + "]"));
  // Block ranges are half-open, so {2, 2} holds no block. {1, 4} ends after the slot's three
  // blocks and is refused with a different message.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] {
                reader._readBlock(0, {2, 2}, crcs, false);
              }),
              EndsWithText("Invalid block position"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] {
                reader._readBlock(0, {1, 4}, crcs, false);
              }),
              EndsWithText("Invalid block range"));
}

// A replacement keeps the slot's offset and refreshes its CRC, so slot 1 stays at 4096. The 3200
// bytes fit in one block, hence a single block CRC that equals the slot's.
TEST_F(AlignedFileTest, RecoverReplaceRewritesInPlace) {
  AlignedFile file = fingerprints(false);
  const std::string data = fingerprintsOf(1, 100);
  file.append(0, data.data(), 100, true);
  file.append(1, data.data(), 5, true);
  const std::string zeros(3200, '\0');
  const std::vector<uint32_t> crcs = file.recoverReplaceAdv(0, zeros.data(), 100);
  EXPECT_EQ(crcs, std::vector<uint32_t>{crc32(0, zeros.data(), 3200)});
  EXPECT_EQ(file._cmeta(0).offset(), 0u);
  EXPECT_EQ(file._cmeta(0).crc(), crc32(0, zeros.data(), 3200));
  EXPECT_EQ(file._cmeta(1).offset(), 4096u);
  // An empty slot has no place to rewrite, so replacing it with records fails; with a count of 0
  // the call is accepted and the slot remains empty.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { file.recoverReplace(7, zeros.data(), 1); }),
              HasSubstr("failed to replace[7], ["));
  file.recoverReplace(7, zeros.data(), 0);
  EXPECT_TRUE(file._cmeta(7).empty());
  file.flush();
  EXPECT_EQ(tolvkit::testing::readFile(segment(pools_.writePool(), 0).posix_str()).substr(0, 3200), zeros);
}

// rollback(n) empties slot n and those above it. 1024 is past the last slot and so leaves the
// table unchanged, while 1 keeps slot 0.
TEST_F(AlignedFileTest, RollbackAndFlush) {
  AlignedFile file = fingerprints(false);
  const std::string data = fingerprintsOf(1, 3);
  file.append(0, data.data(), 3, true);
  file.append(1, data.data(), 3, true);
  const std::string before(static_cast<const char*>(file.table()), AlignedFile::TABLE_SIZE);
  file.rollback(1024);
  EXPECT_EQ(std::string(static_cast<const char*>(file.table()), AlignedFile::TABLE_SIZE), before);
  file.rollback(1);
  EXPECT_FALSE(file._cmeta(0).empty());
  EXPECT_TRUE(file._cmeta(1).empty());
  EXPECT_TRUE(AlignedFile::isOccupied(file.table(), 0, 1));
  EXPECT_FALSE(AlignedFile::isOccupied(file.table(), 1, 1024));

  // flush() hands the back-end to the caller together with the CRC of the whole table. Later reads
  // and appends are refused for lack of a back-end, but rollback still works, since it changes
  // nothing but the table.
  auto [crc, io] = file.flush();
  EXPECT_EQ(crc, crc32(0, file.table(), AlignedFile::TABLE_SIZE));
  ASSERT_NE(io, nullptr);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { file.read(0, false); }),
              EndsWithText("Invalid workflow, empty IO"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { file.append(1, data.data(), 3, true); }),
              EndsWithText("Invalid workflow, empty IO"));
  file.rollback(0);
  EXPECT_FALSE(AlignedFile::isOccupied(file.table(), 0, 1024));
}

}  // namespace
