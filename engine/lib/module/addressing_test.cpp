/*
 * Drives the addressing stage on a scratch repository with hand-made chunks and checks what it
 * emits: segment types and counts, bucket records, addresses and sample candidates. The fixture's
 * send() wraps contents into a file job, runs the stage and leaves the emitted job in out_, where
 * the helpers read it by its position. Contents written first as short duplicates fill the open
 * bucket, so that later new chunks can match them. Separate tests cover the file moves and merging
 * of AddressingTempFiles and the mapping of flags to bucket modes.
 */
#include <tolvdedup-engine/module/addressing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/back_stage.h>

namespace DedupEngine {
namespace {

namespace dex = tolvkit::exception::DedupEngine;
using testing::BackStageRepo;
using testing::EmittedJobs;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// A classified chunk whose content (and so fingerprint) is named by `content`.
ChunkInfo classified(uint64_t block, uint32_t content, ChunkType type = ChunkType::New) {
  // Equal `content` gives equal fingerprints. The number sits in the first four bytes, within the
  // eight that the stage compares for repeat runs, so different contents also end a repeat. The
  // fixed last byte keeps the fingerprint from being all zero even for content 0.
  ChunkInfo chunk(block * 4096, testing::chunkBytes(content, false), 4096);
  chunk.type = type;
  chunk.fingerprint.fill(0);
  std::memcpy(chunk.fingerprint.data(), &content, sizeof content);
  chunk.fingerprint[31] = 0x5A;
  return chunk;
}

// Holds one repository and one file per test. Assigning file_ makes later send() calls belong to
// another file, and the stage tells files apart by that object.
class AddressingTest : public ::testing::Test {
 protected:
  AddressingTest() : repo_(CompressAlgorithm::V2, EncryptAlgorithm::None), file_(testing::openedFile("/disk")) {}

  // One job of the file: (first block, contents in order, type); the last job when eof.
  uint64_t send(AddressingModule& stage, uint64_t firstBlock, const std::vector<uint32_t>& contents, bool eof,
                ChunkType type = ChunkType::New) {
    std::list<ChunkInfo> chunks;
    for (size_t i = 0; i < contents.size(); ++i) chunks.push_back(classified(firstBlock + i, contents[i], type));
    // The size is the byte just after the last block: 20 blocks from block 25 give 45 * 4096. A
    // value of -1 marks a job that is not the file's last, so the stage may keep a run pending
    // after it.
    const int64_t eofSize = eof ? static_cast<int64_t>((firstBlock + contents.size()) * 4096) : -1;
    auto job = std::make_unique<FileJob>(file_, eofSize, std::move(chunks));
    Module::Report report = 0;
    return stage.run(std::move(job), out_.fn(), report);
  }

  // Reduces a job to (type, count) pairs, one per segment, which shows both how chunks were
  // classified and in what order they left the stage.
  std::vector<std::pair<ChunkType, uint64_t>> segmentsOf(size_t job) {
    std::vector<std::pair<ChunkType, uint64_t>> kinds;
    for (const SegmentInfo& s : out_.at<AddressedJob>(job).segments) kinds.emplace_back(s.getType(), s.getCount());
    return kinds;
  }

  // The bucketing job is created on the first stored chunk, so a job that stored nothing has none
  // and counts as 0.
  size_t recordsOf(size_t job) {
    const auto& bucketing = out_.at<AddressedJob>(job).bucketingJob;
    return bucketing ? bucketing->records.size() : 0;
  }

  static std::vector<uint32_t> range(uint32_t from, uint32_t count) {
    std::vector<uint32_t> values(count);
    for (uint32_t i = 0; i < count; ++i) values[i] = from + i;
    return values;
  }

  BackStageRepo repo_;
  std::shared_ptr<const OpenedFile> file_;
  EmittedJobs out_;
};

// The three content ranges do not overlap, so no new chunk matches the bucket and every one of
// them is stored.
TEST_F(AddressingTest, EveryRateThNewChunkIsASampleAndShortChunksNeitherSampleNorCount) {
  AddressingModule stage(*repo_.stream);
  const uint64_t firstBucket = repo_.stream->availBukID;
  // 20 new, then 5 short duplicates, then 20 new: samples are the new chunks 0 and 16 of the
  // first run and 32 - 20 = 12 of the second.
  EXPECT_EQ(send(stage, 0, range(1000, 20), false), 20u);
  EXPECT_EQ(send(stage, 20, range(2000, 5), false, ChunkType::ShortDup), 5u);
  EXPECT_EQ(send(stage, 25, range(3000, 20), true), 20u);
  std::vector<uint64_t> sampledOffsets;
  for (size_t j = 0; j < 3; ++j) {
    for (const BucketRecord& record : out_.at<AddressedJob>(j).bucketingJob->records) {
      EXPECT_EQ(record.address.getPoolID(), repo_.stream->streamId);
      EXPECT_EQ(record.address.getBucketID(), firstBucket);
      EXPECT_EQ(record.length, 4096u);
    }
  }
  // The candidates are there before flush(), because the end of the file already closed the
  // bucket.
  const auto buffered = repo_.stream->sampling.getAll();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered.front().bucketId, firstBucket);
  EXPECT_EQ(buffered.front().sampleRate, 16u);
  std::vector<uint16_t> indexes;
  for (const SampleCandidate& candidate : buffered.front().samples)
    indexes.push_back(std::get<1>(candidate).getChunkIdx());
  // Slots count the short chunks while the sample counter skips them: the third sample is new
  // chunk 12 of the last job, at slot 20 + 5 + 12 = 37.
  EXPECT_EQ(indexes, (std::vector<uint16_t>{0, 16, 37}));
  EXPECT_EQ(segmentsOf(1), (std::vector<std::pair<ChunkType, uint64_t>>{{ChunkType::ShortDup, 5}}));

  auto files = stage.flush(out_.fn());
  // 20 + 20 new chunks; the 5 short ones are left out.
  EXPECT_EQ(repo_.stream->newChunkCount, 40u);
  EXPECT_EQ(repo_.stream->availBukID, firstBucket + 1);
  auto& addressing = dynamic_cast<AddressingTempFiles&>(*files);
  EXPECT_EQ(addressing.start, firstBucket);
  EXPECT_EQ(addressing.end, firstBucket + 1);
  EXPECT_TRUE(getBucketFilePath(repo_.engine->repository.getPoolWritePath(), 0, firstBucket).exists() == false)
      << "bucket files are the bucketing stage's";
}

TEST_F(AddressingTest, InBucketRunsAreConfirmedAtThirtyTwoOrAtTwoHundredFiftySixOfOneContent) {
  // The first job fills the bucket and the second tries to match it from slot 0. `written` counts
  // stored chunks: a rolled-back run adds its full length to the one distinct chunk, so 31 gives
  // 32, while a confirmed run leaves just 1.
  struct Case {
    const char* name;
    std::vector<uint32_t> stored;  // short duplicates written first, at blocks 0..
    std::vector<uint32_t> again;   // new chunks that follow, then one distinct chunk
    std::vector<std::pair<ChunkType, uint64_t>> segments;
    size_t written;  // bucket records of the second job
  };
  // Short duplicates are stored without a lookup, so 300 equal contents really take 300 slots.
  // That lets a run of the same content keep finding the next slot.
  std::vector<uint32_t> same300(300, 7);
  // Slots 0 to 99 hold content 7 and slot 100 holds 8, so a run of 100 sevens followed by an eight
  // still matches slot by slot.
  std::vector<uint32_t> sameThenOther(100, 7);
  sameThenOther.insert(sameThenOther.end(), 100, 8);
  const Case cases[] = {
      {"31 rolled back", range(1, 40), range(1, 31), {{ChunkType::ShortDup, 31}, {ChunkType::New, 1}}, 32},
      {"32 confirmed", range(1, 40), range(1, 32), {{ChunkType::Dup, 32}, {ChunkType::New, 1}}, 1},
      {"255 of one content",
       same300,
       std::vector<uint32_t>(255, 7),
       {{ChunkType::ShortDup, 255}, {ChunkType::New, 1}},
       256},
      {"256 of one content", same300, std::vector<uint32_t>(256, 7), {{ChunkType::Dup, 256}, {ChunkType::New, 1}}, 1},
      {"content changes after 100",
       sameThenOther,
       [] {
         std::vector<uint32_t> v(100, 7);
         v.push_back(8);
         return v;
       }(),
       {{ChunkType::Dup, 101}, {ChunkType::New, 1}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repository per case keeps buckets and counters apart, and clearing the emitted jobs
    // keeps the second send() at position 1.
    BackStageRepo repo(CompressAlgorithm::V2, EncryptAlgorithm::None);
    out_.jobs.clear();
    AddressingModule stage(*repo.stream);
    send(stage, 0, c.stored, false, ChunkType::ShortDup);
    std::vector<uint32_t> second = c.again;
    // Matches nothing in the bucket, so it ends the run and is stored as the single New chunk that
    // closes each expected list.
    second.push_back(99999);
    send(stage, c.stored.size(), second, true);
    EXPECT_EQ(segmentsOf(1), c.segments);
    EXPECT_EQ(recordsOf(1), c.written);
    const auto& segments = out_.at<AddressedJob>(1).segments;
    if (segments.front().getType() == ChunkType::Dup) {
      EXPECT_EQ(segments.front().getAddress().getChunkIdx(), 0) << "the run points into the open bucket";
    }
  }
}

// Ten matches are below the threshold of 32, so the second job goes out empty while its chunks
// stay in the stage.
TEST_F(AddressingTest, APendingRunWaitsAcrossJobsAndAZeroJobRollsItBack) {
  AddressingModule stage(*repo_.stream);
  send(stage, 0, range(1, 40), false, ChunkType::ShortDup);
  send(stage, 40, range(1, 10), false);  // pending: nothing leaves
  EXPECT_TRUE(out_.at<AddressedJob>(1).segments.empty());
  auto zero = std::make_unique<FileJob>(file_, JobType::JobZero, 0);
  // The ten held chunks cover blocks 40 to 49, so the zero run starts at block 50. Its job carries
  // no chunks, which is why run() returns 0 although ten chunks are written.
  zero->runOffset = 50 * 4096;
  zero->chunkNum = 3;
  Module::Report report = 0;
  EXPECT_EQ(stage.run(std::move(zero), out_.fn(), report), 0u);
  EXPECT_EQ(segmentsOf(2),
            (std::vector<std::pair<ChunkType, uint64_t>>{{ChunkType::ShortDup, 10}, {ChunkType::Zero, 3}}));
  EXPECT_EQ(recordsOf(2), 10u);
}

// A bucket takes 8192 chunks, so of 8193 the last one lands in slot 0 of the next bucket.
// Everything is in one job, so the limit on chunks per open bucket, which counts earlier jobs,
// plays no part here.
TEST_F(AddressingTest, TheChunkAfterAFullBucketOpensTheNextAndAFileEndClosesIt) {
  AddressingModule stage(*repo_.stream);
  const uint64_t first = repo_.stream->availBukID;
  send(stage, 0, range(1, 8193), true, ChunkType::ShortDup);
  const auto& records = out_.at<AddressedJob>(0).bucketingJob->records;
  EXPECT_EQ(records[8191].address, ChunkAddress(0, first, 8191));
  EXPECT_EQ(records[8192].address, ChunkAddress(0, first + 1, 0));
  // The next file starts a new bucket even though the last one had room.
  file_ = testing::openedFile("/other");
  send(stage, 0, range(20000, 1), true);
  EXPECT_EQ(out_.at<AddressedJob>(1).bucketingJob->records[0].address, ChunkAddress(0, first + 2, 0));
  // Two buckets went to the first file and one to the second.
  EXPECT_EQ(stage.nextBucketId(), first + 3);
}

TEST_F(AddressingTest, FlushRangeIsLocalOnlyAndARunLeftAtTheStreamsEndIsStoredAsData) {
  AddressingModule stage(*repo_.stream);
  const uint64_t first = repo_.stream->availBukID;
  send(stage, 0, range(1, 40), false, ChunkType::ShortDup);
  send(stage, 40, range(1, 5), false);
  // The stage reads the flag in flush(), so setting it after the chunks were sent still decides
  // the range.
  repo_.stream->auth.flags = 1;  // buckets go to the object store: nothing to move locally
  auto files = stage.flush(out_.fn());
  // Two jobs come from send(); the third is emitted by flush() for the five chunks that were still
  // pending.
  ASSERT_EQ(out_.jobs.size(), 3u);
  EXPECT_EQ(segmentsOf(2), (std::vector<std::pair<ChunkType, uint64_t>>{{ChunkType::ShortDup, 5}}));
  EXPECT_EQ(out_.at<AddressedJob>(2).eofSize, -1);
  auto& addressing = dynamic_cast<AddressingTempFiles&>(*files);
  EXPECT_EQ(addressing.start, 0u);
  EXPECT_EQ(addressing.end, 0u);
  EXPECT_FALSE(addressing.empty()) << "the bucket's metadata is still moved";
  // The bucket ID is used up even though the reported range is 0 to 0.
  EXPECT_EQ(repo_.stream->availBukID, first + 1);
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] {
              Module::Report report = 0;
              stage.run(std::make_unique<BucketingJob>(), out_.fn(), report);
            })),
            "wrong input job type");
}

// Covers the life of the file set: listing moves drains it, merging joins adjacent ranges, and bad
// ranges are refused with their numbers in the message.
TEST(AddressingTempFilesTest, MovesFoldingAndRefusals) {
  BackStageRepo repo(CompressAlgorithm::None, EncryptAlgorithm::None);
  const Repository& repository = repo.engine->repository;
  const GroupID group(0, 10);
  BucketMetaAppend::Touched touched;
  std::get<1>(touched).insert(group);
  std::get<3>(touched).insert(GroupSegID{group, 0});
  AddressingTempFiles files(0, 10, 13, std::move(touched));
  const auto moves = files.dumpMovedFiles(repository, 0);
  const tolvkit::Path writePool = repository.getPoolWritePath(), pool = repository.getPoolPath();
  std::list<FileMoved> expected;
  for (uint64_t id : {10, 11, 12}) {
    // The order matters to the comparison: bucket files by ID, then the group's info file, then
    // the fingerprint sub-file.
    expected.push_back({getBucketFilePath(writePool, 0, id).posix_str(), getBucketFilePath(pool, 0, id).posix_str(),
                        MoveFile::SAFE_RENAME, true});
  }
  expected.push_back({getBucketInfoPath(writePool, group).posix_str(), getBucketInfoPath(pool, group).posix_str(),
                      MoveFile::SAFE_RENAME, true});
  expected.push_back({getFingerPrintPath(writePool, {group, 0}).posix_str(),
                      getFingerPrintPath(pool, {group, 0}).posix_str(), MoveFile::SAFE_RENAME, true});
  EXPECT_EQ(moves, expected);
  EXPECT_TRUE(files.empty());
  // The first call emptied the set, so asking again is an error.
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { files.dumpMovedFiles(repository, 0); })),
            "not modified addressing files");

  BucketMetaAppend::Touched changed;
  std::get<2>(changed).insert(GroupSegID{group, 1});
  // The range 7 to 7 holds no bucket, so the changed sub-file is the first and only move, and it
  // has to replace an existing file.
  AddressingTempFiles forced(0, 7, 7, std::move(changed));
  EXPECT_EQ(forced.dumpMovedFiles(repository, 0).front().action, MoveFile::FORCE_RENAME);

  std::unique_ptr<ModuleTempFiles> older =
      std::make_unique<AddressingTempFiles>(0, 10, 13, BucketMetaAppend::Touched{});
  AddressingTempFiles newer(0, 13, 15, {});
  newer.merge(older);
  EXPECT_EQ(newer.start, 10u);
  EXPECT_EQ(newer.end, 15u);
  // Merging left the older range at 10 to 13, so it can be reused here: 14 does not follow on from
  // 13.
  AddressingTempFiles gap(0, 14, 15, {});
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { gap.merge(older); })),
            "bad bucket id: new start[14], last end[13]");
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(
                [] { AddressingTempFiles(0, 5, 4, BucketMetaAppend::Touched{}); })),
            "invalid start_id[5], end_id[4]");
  // Its start fits the older end, so only the check for an empty set can refuse it.
  AddressingTempFiles emptyNewer(0, 13, 13, {});
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { emptyNewer.merge(older); })),
            "new temp files should not be empty");
}

// Ties the bit arithmetic to the named constants. With 0x14 both 4 and 16 are set, which gives 64
// + 8 = 72; adding bit 1 makes it 73.
TEST(BucketModeTest, CompressEncryptAndRequiredBits) {
  EXPECT_EQ(bucketModeFromFlags(0x04), BUCKET_MODE_REQUIRED);
  EXPECT_EQ(bucketModeFromFlags(0x05), BUCKET_MODE_REQUIRED | BUCKET_MODE_COMPRESS);
  EXPECT_EQ(bucketModeFromFlags(0x14), BUCKET_MODE_REQUIRED | BUCKET_MODE_ENCRYPT);
  EXPECT_EQ(bucketModeFromFlags(0x15), BUCKET_MODE_REQUIRED | BUCKET_MODE_ENCRYPT | BUCKET_MODE_COMPRESS);
}

}  // namespace
}  // namespace DedupEngine
