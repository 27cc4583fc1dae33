// korvi-build: own-unit (its using-directive for the engine would make gtest's namespace ambiguous in the files batched
// after it)
#include <tolvdedup-engine/repository/bucket_meta.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/bucket_meta_read.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace {

using namespace DedupEngine;
using DedupEngine::testing::be32;
using DedupEngine::testing::EndsWithText;
using DedupEngine::testing::fileSize;
using DedupEngine::testing::fingerprintsOf;
using DedupEngine::testing::goldenBytes;
using DedupEngine::testing::readRange;
using DedupEngine::testing::TempPools;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

// The buffer starts zeroed, so bytes that the call leaves alone are zero and a whole record can be
// compared with a stored one.
std::string record(uint64_t bucket, uint32_t mode, uint64_t session, uint64_t seq, std::vector<uint16_t> sampled,
                   std::vector<uint32_t> crcs, uint16_t major, uint16_t minor) {
  char bytes[BUCKET_INFO_SIZE] = {};
  bucket_info_append(bucket, mode, session, seq, std::move(sampled), std::move(crcs), bytes, major, minor);
  return std::string(bytes, sizeof(bytes));
}

TEST(BucketInfoRecord, MatchesTheGoldenBytesOfBothVersions) {
  // The same values are written as version 1.0 and as 0.1, so a change of field or byte order in
  // either layout shows up as a byte difference.
  EXPECT_EQ(record(2050, 1, 0x1122334455667788, 0x0102030405060708, {3, 40, 4095}, {0xDEADBEEF, 0x01020304}, 1, 0),
            goldenBytes("bucket_info_v1.bin"));
  EXPECT_EQ(record(2050, 1, 0x1122334455667788, 0x0102030405060708, {3, 40, 4095}, {0xDEADBEEF, 0x01020304}, 0, 1),
            goldenBytes("bucket_info_v0.bin"));

  const std::string v1 = goldenBytes("bucket_info_v1.bin");
  const BucketInfo info = parse_info(2, 2050, v1.data(), v1.size());
  EXPECT_EQ(info.mode, 1u);
  EXPECT_EQ(info.sessionId, 0x1122334455667788u);
  EXPECT_EQ(info.sampledIndexes, (std::vector<uint16_t>{3, 40, 4095}));
  EXPECT_EQ(info.blockCrcs, (std::vector<uint32_t>{0xDEADBEEF, 0x01020304}));
  EXPECT_EQ(get_seq_id(2, 2050, v1.data(), v1.size()), 0x0102030405060708u);
  EXPECT_TRUE(is_seq_id_avail(2, 2050, v1.data(), v1.size()));

  const std::string v0 = goldenBytes("bucket_info_v0.bin");
  EXPECT_FALSE(is_seq_id_avail(2, 2050, v0.data(), v0.size()));
  // The older record has no sequence id, so asking for one raises instead of returning a default;
  // is_seq_id_avail tells beforehand.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { get_seq_id(2, 2050, v0.data(), v0.size()); }),
              EndsWithText("No seq id in bucket info."));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { parse_info(2, 2050, nullptr, 0); }),
              EndsWithText("Invalid bucket info[2][2050]"));
}

TEST(BucketInfoRecord, RefusesWhatItCannotStore) {
  // Gives the message raised while writing bucket 9, or "<nothing raised>" when the record is
  // accepted, so one helper covers both sides of a limit.
  const auto refused = [](std::vector<uint16_t> sampled, std::vector<uint32_t> crcs, uint32_t mode) {
    return raisedMessage<dex::DedupException>(
        [&] { record(9, mode, 1, 1, std::move(sampled), std::move(crcs), 1, 0); });
  };
  std::vector<uint16_t> many(1024);
  for (uint16_t i = 0; i < 1024; ++i) many[i] = i;
  EXPECT_EQ(refused(many, {}, 0), "<nothing raised>");
  many.push_back(1024);
  EXPECT_THAT(refused(many, {}, 0), EndsWithText("Invalid sampled number[1025]"));
  // Indexes must rise strictly, so an equal pair is already out of order.
  EXPECT_THAT(refused({5, 5}, {}, 0), EndsWithText("sampled chunk index out of order, bucket[9]"));
  EXPECT_THAT(refused({}, {}, 2), EndsWithText("Not support mode[2]"));
  EXPECT_THAT(refused({}, {}, 3), EndsWithText("Not support mode[3]"));
  // 64 + 2048 + 4 x 497 passes the record's end.
  many.pop_back();
  // Back at 1024 indexes, 496 CRCs end exactly on the record's last byte: 64 + 2048 + 1984 = 4096.
  EXPECT_EQ(refused(many, std::vector<uint32_t>(496), 0), "<nothing raised>");
  EXPECT_THAT(refused(many, std::vector<uint32_t>(497), 0), EndsWithText("Invalid block crc number[497]"));

  const std::string empty = record(9, 0, 1, 1, {}, {}, 1, 0);
  EXPECT_EQ(be32(empty, 22), 0u);  // CRC of no sampled bytes
  EXPECT_EQ(parse_info(0, 9, empty.data(), empty.size()).sampledIndexes.size(), 0u);
}

TEST(BucketInfoRecord, ParsingChecksSizesAndSampledCrc) {
  std::vector<uint16_t> many(1024);
  for (uint16_t i = 0; i < 1024; ++i) many[i] = i;
  // 480 CRCs make 64 + 2048 + 1920 = 4032 bytes. The record is valid and serves as the base for
  // the damaged copies below.
  const std::string fits = record(9, 0, 1, 1, many, std::vector<uint32_t>(480, 7), 1, 0);
  EXPECT_EQ(parse_info(0, 9, fits.data(), fits.size()).blockCrcs.size(), 480u);

  // m = 497 written into a valid header: 4100 bytes claimed.
  InfoHeader header(0, 1, 1, 1024, crc32(0, fits.data() + 64, 2048), 497, 1, 0);
  std::string tooBig = fits;
  std::memcpy(tooBig.data(), header.output(), 64);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { parse_info(4, 9, tooBig.data(), tooBig.size()); }),
              EndsWithText("Invalid data size[4][9]"));

  std::string damaged = fits;
  // Byte 70 starts the fourth sampled index (64 + 3 x 2). The header stays intact, so the CRC over
  // the indexes has to notice the change.
  damaged[70] ^= 1;
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { parse_info(4, 9, damaged.data(), damaged.size()); }),
              EndsWithText("Wrong sampled chunk index crc, bucket[4][9]"));
  std::string badMagic = fits;
  badMagic[0] = 'x';
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { parse_info(4, 9, badMagic.data(), badMagic.size()); }),
              HasSubstr("bucket info[4][9]"));
}

TEST(GetRangeList, MergesAdjacentExtents) {
  std::bitset<256> extents;
  extents.set(0).set(1).set(3);
  // An extent is 32 chunks. Extents 0 and 1 join into chunks 0 to 63; extent 3 starts at 96 and is
  // cut at chunk 100, which leaves 4, so the total is 68.
  const auto [total, ranges] = get_range_list(extents, 100);
  EXPECT_EQ(total, 68);
  EXPECT_EQ(ranges, (std::vector<AlignedFile::Range>{{0, 64}, {96, 4}}));
  std::bitset<256> beyond;
  // Extent 4 would start at chunk 128, past the bucket's 100 chunks, and is refused instead of
  // being cut to nothing.
  beyond.set(4);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { get_range_list(beyond, 100); }),
              EndsWithText("invalid workflow"));
  std::bitset<256> all;
  all.set();
  // 256 extents of 32 chunks cover a full bucket of 8192 and merge into one range.
  EXPECT_EQ(get_range_list(all, 8192), (LoadRange{8192, std::vector<AlignedFile::Range>{{0, 8192}}}));
  // An empty selection is valid here and gives 0; loadFingerPrint is the one that refuses it.
  EXPECT_EQ(get_range_list({}, 100).first, 0);
}

// Runs on a temporary write area and repository. The second argument of pools_.control is the
// commit point: a group of 1024 buckets that starts at or above it is written in the write area,
// while one that starts below it is updated in the repository.
class BucketMetaTest : public ::testing::Test {
 protected:
  // Appends buckets [first, first + count) of stream 2, `chunks` chunks each.
  void appendBuckets(const PoolControl& control, uint64_t first, uint64_t count, uint16_t chunks = 100) {
    // A new appender per call makes the call a session of its own, which must reopen a group left
    // by an earlier one. The sequence id is 1000 + bucket, so bucket 5000 later reads back as
    // 6000.
    BucketMetaAppend appender(2, nullptr);
    for (uint64_t bucket = first; bucket < first + count; ++bucket) {
      const std::string fps = fingerprintsOf(bucket, chunks);
      appender.append(control, bucket, 0, control.getSessionId(), 1000 + bucket, chunks, fps.data(), {0, 33});
    }
    appender.flush();
  }

  // Moves a group's write-area files into the repository, as a commit does.
  void commitGroup(uint64_t bucket) {
    const GroupID group(2, bucket);
    const auto move = [](const tolvkit::Path& from, const tolvkit::Path& to) {
      // A rename does not create directories, so the target's parents are made first.
      fs::create_directories(fs::path(to.posix_str()).parent_path());
      fs::rename(from.posix_str(), to.posix_str());
    };
    move(getBucketInfoPath(pools_.writePool(), group), getBucketInfoPath(pools_.repoPool(), group));
    for (uint16_t k = 0; k < 4; ++k) {
      // A group may not have reached all four fingerprint sub-files, so missing ones are skipped.
      // The info file must exist, or its rename throws.
      const tolvkit::Path fgp = getFingerPrintPath(pools_.writePool(), {group, k});
      if (fs::exists(fgp.posix_str())) move(fgp, getFingerPrintPath(pools_.repoPool(), {group, k}));
    }
  }

  // Opens the file anew on each call, so the header shows what was last written to it; the
  // descriptor closes on return.
  MetaHeader header(const tolvkit::Path& inf) {
    tolvkit::ScopedFd fd(inf, O_RDONLY);
    return MetaHeader(fd, OpenAction::Read);
  }

  TempPools pools_;
};

TEST_F(BucketMetaTest, NewGroupMatchesTheGoldenLayoutAndIsPreallocated) {
  const PoolControl control = pools_.control(2, 0);
  BucketMetaAppend appender(2, nullptr);
  const std::vector<std::pair<uint64_t, uint16_t>> buckets{{0, 100}, {1, 3}, {5, 8192}};
  const std::vector<std::vector<uint16_t>> sampled{{0, 50}, {}, {7}};
  for (size_t i = 0; i < buckets.size(); ++i) {
    const std::string fps = fingerprintsOf(buckets[i].first, buckets[i].second);
    auto samples = sampled[i];
    appender.append(control, buckets[i].first, 0, 77, 9, buckets[i].second, fps.data(), std::move(samples));
  }
  // The sets hold, in order, groups changed in the repository, groups changed in the write area,
  // sub-files updated and sub-files created.
  const auto [repoGroups, writeGroups, updated, created] = appender.flush();
  const GroupID group(2, 0);
  EXPECT_TRUE(repoGroups.empty());
  EXPECT_EQ(writeGroups, std::set<GroupID>{group});
  EXPECT_TRUE(updated.empty());
  EXPECT_EQ(created, (std::set<GroupSegID>{{group, 0}}));

  const tolvkit::Path inf = getBucketInfoPath(pools_.writePool(), group);
  EXPECT_EQ(fileSize(inf), BUCKET_INFO_FILE_SIZE);
  EXPECT_EQ(readRange(inf, 0, 32768), goldenBytes("bucket_group_head.bin"));
  const std::string fgp = tolvkit::testing::readFile(getFingerPrintPath(pools_.writePool(), {group, 0}).posix_str());
  // A fingerprint takes 32 bytes and a bucket starts on a 4096-byte boundary: 100 chunks use 3200
  // bytes, so bucket 1 starts at 4096, and its 96 bytes put bucket 5 at 8192.
  EXPECT_EQ(fgp.substr(0, 3200), fingerprintsOf(0, 100));
  EXPECT_EQ(fgp.substr(4096, 96), fingerprintsOf(1, 3));
  EXPECT_EQ(fgp.substr(8192), fingerprintsOf(5, 8192));
  // 8192 chunks: 64 block CRCs.
  BucketMetaRead reader(false);
  EXPECT_EQ(reader.loadInfo(control, 2, 5).blockCrcs.size(), 64u);
}

TEST_F(BucketMetaTest, AppendAfterTheCommitPointUpdatesTheRepositoryFileKeepingCommittedCrcs) {
  // Group 2048 starts at the commit point, so it is built in the write area and then moved. Its
  // header is read before any further append and serves as the reference below.
  appendBuckets(pools_.control(2, 2048), 2048, 2);
  commitGroup(2048);
  const tolvkit::Path inf = getBucketInfoPath(pools_.repoPool(), GroupID(2, 2048));
  const MetaHeader committed = header(inf);
  EXPECT_EQ(committed.getCommittedInfoCrc(), 0u);

  // The commit point now lies inside group 2048, so the group's info file is changed where it is,
  // in the repository.
  const PoolControl control = pools_.control(2, 2050);
  BucketMetaAppend appender(2, nullptr);
  const std::string fps = fingerprintsOf(2050, 10);
  appender.append(control, 2050, 1, 77, 5, 10, fps.data(), {});
  const std::string more = fingerprintsOf(2051, 10);
  appender.append(control, 2051, 0, 77, 5, 10, more.data(), {});
  const auto [repoGroups, writeGroups, updated, created] = appender.flush();
  EXPECT_EQ(repoGroups, std::set<GroupID>{GroupID(2, 2048)});
  EXPECT_TRUE(writeGroups.empty());
  // Bucket 2050 continues the committed sub-file: a copy in the write area.
  EXPECT_EQ(updated, (std::set<GroupSegID>{{GroupID(2, 2048), 0}}));
  EXPECT_TRUE(created.empty());
  // The info file is changed in place while the fingerprint sub-file gets a copy, so no info file
  // may appear in the write area.
  EXPECT_FALSE(fs::exists(getBucketInfoPath(pools_.writePool(), GroupID(2, 2048)).posix_str()));

  const MetaHeader after = header(inf);
  // The CRCs that were current at the commit are kept in the committed fields when new ones
  // replace them, so the values from the commit stay known.
  EXPECT_EQ(after.getCommittedInfoCrc(), committed.getInfoCrc());
  EXPECT_EQ(after.getCommittedFingerprintCrc(), committed.getFingerprintCrc());
  EXPECT_NE(after.getInfoCrc(), committed.getInfoCrc());

  // A later session before the next commit keeps the saved CRCs.
  BucketMetaAppend later(2, nullptr);
  const std::string third = fingerprintsOf(2052, 10);
  later.append(control, 2052, 0, 77, 5, 10, third.data(), {});
  later.flush();
  EXPECT_EQ(header(inf).getCommittedInfoCrc(), committed.getInfoCrc());

  BucketMetaRead reader(false);
  EXPECT_EQ(reader.loadInfo(control, 2, 2050).mode, 1u);
  // Ten chunks are 320 bytes. Bucket 2051 came after the commit and 2049 before it; both must be
  // readable through one control.
  EXPECT_EQ(std::string(reader.loadFingerPrint(control, 2, 2051).first.get(), 320), more);
  EXPECT_EQ(std::string(reader.loadFingerPrint(control, 2, 2049).first.get(), 3200), fingerprintsOf(2049, 100));
}

TEST_F(BucketMetaTest, AppendRefusals) {
  const PoolControl control = pools_.control(2, 2050);
  BucketMetaAppend appender(2, nullptr);
  const std::string fps = fingerprintsOf(2049, 4);
  // Bucket 2049 lies below the commit point 2050, so an append may not touch it. The message gives
  // stream, bucket and commit point.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { appender.append(control, 2049, 0, 1, 1, 4, fps.data(), {}); }),
              EndsWithText("Invalid append order[2][2049][2050]"));

  // An appender that never appended touches nothing.
  const auto [a, b, c, d] = appender.flush();
  EXPECT_TRUE(a.empty() && b.empty() && c.empty() && d.empty());
  EXPECT_TRUE(fs::is_empty(pools_.writePool().posix_str()));

  // A table that no longer matches its header is refused when the group is opened.
  appendBuckets(pools_.control(2, 4096), 4096, 1);
  const tolvkit::Path inf = getBucketInfoPath(pools_.writePool(), GroupID(2, 4096));
  std::string bytes = tolvkit::testing::readFile(inf.posix_str());
  // Changes one byte, 72 bytes into the table at 12288, and leaves the header as it was, so the
  // two disagree when bucket 4097 makes the appender open the group.
  bytes[12288 + 8 * 9] = 1;
  DedupEngine::testing::writeBytes(inf, bytes);
  BucketMetaAppend again(2, nullptr);
  EXPECT_THAT(
      raisedMessage<ex::DataCorrupt>([&] { again.append(pools_.control(2, 4096), 4097, 0, 1, 1, 4, fps.data(), {}); }),
      EndsWithText("Invalid fingerprint aligned header crc[" + inf.posix_str() + "]"));
}

TEST_F(BucketMetaTest, OnFileDoneHearsOfEachGroupLeft) {
  std::vector<std::string> done;
  const PoolControl control = pools_.control(2, 0);
  BucketMetaAppend appender(2, [&](const tolvkit::Path& path) { done.push_back(path.posix_str()); });
  const std::string fps = fingerprintsOf(1, 4);
  appender.append(control, 1, 0, 1, 1, 4, fps.data(), {});
  // Bucket 1024 starts the next group, so the appender leaves group 0 and the callback hears of
  // it. The flush returns group 1024 in its result but does not pass it to the callback.
  appender.append(control, 1024, 0, 1, 1, 4, fps.data(), {});
  const auto [repoGroups, writeGroups, updated, created] = appender.flush();
  EXPECT_EQ(done, std::vector<std::string>{getBucketInfoPath(pools_.writePool(), GroupID(2, 0)).posix_str()});
  EXPECT_EQ(writeGroups, (std::set<GroupID>{GroupID(2, 0), GroupID(2, 1024)}));
}

TEST_F(BucketMetaTest, ReaderFindsCommittedAndUncommittedGroupsInTheirPlaces) {
  appendBuckets(pools_.control(2, 4096), 5000, 1);  // group 4096 in the write area
  commitGroup(4096);
  appendBuckets(pools_.control(2, 5001), 5001, 1);  // in place in the repository

  // Commit 5120: group 4096 is committed, read from the repository.
  BucketMetaRead committed(false);
  EXPECT_EQ(committed.loadSeqID(pools_.control(2, 5120), 2, 5000), 6000u);
  EXPECT_TRUE(committed.isSeqIDAvailable(pools_.control(2, 5120), 2, 5001));

  // Commit 4096: the same group is looked for in the write area, where it is not.
  BucketMetaRead uncommitted(false);
  EXPECT_THAT(raisedMessage<ex::FileNotExist>([&] { uncommitted.loadInfo(pools_.control(2, 4096), 2, 5000); }),
              HasSubstr(getBucketInfoPath(pools_.writePool(), GroupID(2, 4096)).posix_str()));

  // A pool path reads that directory only.
  BucketMetaRead byPath(false);
  EXPECT_EQ(byPath.loadInfo(pools_.repoPool(), 2, 5000).sampledIndexes, (std::vector<uint16_t>{0, 33}));
  const tolvkit::Path inf = getBucketInfoPath(pools_.repoPool(), GroupID(2, 4096));
  // Slot 906 is 5002 - 4096. The group's file exists but this slot was never filled, hence
  // DataNotExist and not FileNotExist.
  EXPECT_THAT(raisedMessage<dex::DataNotExist>([&] { byPath.loadInfo(pools_.repoPool(), 2, 5002); }),
              EndsWithText("Missing[" + inf.posix_str() + "][906]"));

  // Selected extents, verified block by block.
  const BucketInfo info = byPath.loadInfo(pools_.repoPool(), 2, 5000);
  std::bitset<256> extents;
  extents.set(1).set(3);
  // Extents 1 and 3 are chunks 32 to 63 and 96 to 99, 36 in all. The result packs them together,
  // 1024 bytes and then 128, without the gap between them.
  const auto [selected, count] = byPath.loadFingerPrint(pools_.repoPool(), 2, 5000, info.blockCrcs, extents);
  EXPECT_EQ(count, 36);
  const std::string all = fingerprintsOf(5000, 100);
  EXPECT_EQ(std::string(selected.get(), size_t{count} * 32), all.substr(32 * 32, 1024) + all.substr(96 * 32, 128));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                  [&] { byPath.loadFingerPrint(pools_.repoPool(), 2, 5000, info.blockCrcs, std::bitset<256>()); }),
              EndsWithText("Empty load range[2][5000]"));
}

TEST_F(BucketMetaTest, ReaderKeepsTheFourMostRecentGroupsOpen) {
  for (uint64_t g = 0; g < 5; ++g) appendBuckets(pools_.control(2, 0), g * 1024, 1);
  const tolvkit::Path pool = pools_.writePool();
  BucketMetaRead reader(false);
  for (uint64_t g = 0; g < 4; ++g) reader.loadInfo(pool, 2, g * 1024);
  // Group 0 is used again, so group 1024 is now the least recent.
  reader.loadInfo(pool, 2, 0);
  // A deleted file stays readable through a descriptor that is already open, so from here on a
  // load succeeds only while the reader still holds the group.
  fs::remove(getBucketInfoPath(pool, GroupID(2, 0)).posix_str());
  fs::remove(getBucketInfoPath(pool, GroupID(2, 1024)).posix_str());
  reader.loadInfo(pool, 2, 4096);  // evicts group 1024
  EXPECT_NO_THROW(reader.loadInfo(pool, 2, 0));
  EXPECT_THROW(reader.loadInfo(pool, 2, 1024), ex::FileNotExist);
  reader.clear();
  // Group 0 loaded a moment ago from its open file; after clear it has to be opened by path again,
  // and the file is gone.
  EXPECT_THROW(reader.loadInfo(pool, 2, 0), ex::FileNotExist);
}

TEST_F(BucketMetaTest, InUseSegmentIsThePartlyFilledOneAfterTheOccupiedSlots) {
  // 1024 chunks fill 32 KiB; 128 such buckets fill exactly 4 MiB.
  appendBuckets(pools_.control(2, 0), 0, 128, 1024);
  const tolvkit::Path pool = pools_.writePool();
  // The 128 buckets end exactly on the 4 MiB boundary, so segment 0 is full and none is partly
  // filled.
  EXPECT_EQ(getInUseFingerPrintGroupSegID(pool, 2, 128, false), std::nullopt);
  // Only buckets below 5 count: 5 x 32 KiB = 160 KiB, so segment 0 is partly filled as seen from
  // there, although the file holds more.
  EXPECT_EQ(getInUseFingerPrintGroupSegID(pool, 2, 5, false), (GroupSegID{GroupID(2, 0), 0}));
  appendBuckets(pools_.control(2, 0), 128, 1, 128);  // 4096 more bytes
  EXPECT_EQ(getInUseFingerPrintGroupSegID(pool, 2, 129, false), (GroupSegID{GroupID(2, 0), 1}));
  EXPECT_EQ(getInUseFingerPrintGroupSegID(pool, 2, 0, false), std::nullopt);
}

TEST_F(BucketMetaTest, OldRecordsHaveNoSequenceId) {
  const PoolControl control = pools_.control(2, 0);
  BucketMetaAppend appender(2, nullptr);
  const std::string fps = fingerprintsOf(3, 4);
  // This variant takes no sequence id. Its record must still load with its samples, while a
  // request for the id raises.
  appender.appendTestOldVer(control, 3, 0, 1, 4, fps.data(), {1}, 0, 3);
  appender.flush();
  BucketMetaRead reader(false);
  EXPECT_FALSE(reader.isSeqIDAvailable(control, 2, 3));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.loadSeqID(control, 2, 3); }),
              EndsWithText("No seq id in bucket info."));
  EXPECT_EQ(reader.loadInfo(control, 2, 3).sampledIndexes, std::vector<uint16_t>{1});
}

}  // namespace
