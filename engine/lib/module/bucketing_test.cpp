/*
 * Drives the bucketing stage with hand-built jobs over a test repository and checks what it emits
 * and when. A helper builds jobs whose segment and chunk records agree on bucket and index, and
 * the collected output is unwrapped from uploading job to composing job. The cases follow segments
 * being held and released as buckets close, the room their fingerprints keep, and the refusal of
 * input that breaks the stage's order.
 */
#include <tolvdedup-engine/module/bucketing.h>

#include <gtest/gtest.h>

#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/back_stage.h>

namespace DedupEngine {
namespace {

namespace dex = tolvkit::exception::DedupEngine;
using testing::BackStageRepo;
using testing::EmittedJobs;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// repo_ is declared before stage_, which is built from its stream and keeps a reference to it.
class BucketingTest : public ::testing::Test {
 protected:
  BucketingTest() : repo_(CompressAlgorithm::V2, EncryptAlgorithm::None), stage_(*repo_.stream) {}

  // A job of `file` with `count` new chunks at blocks from `block`, stored at bucket `bucket` from
  // index `index`, each `stored` bytes (compressed below 4096).
  std::unique_ptr<AddressedJob> newChunks(const std::shared_ptr<const OpenedFile>& file, int64_t eof, uint64_t block,
                                          uint64_t bucket, uint16_t index, uint16_t count, uint64_t stored = 4096) {
    auto job = std::make_unique<AddressedJob>(file, eof, seq_++);
    job->segments.emplace_back(ChunkType::New, block * 4096, ChunkAddress(0, bucket, index), count);
    job->bucketingJob = std::make_unique<BucketingJob>();
    for (uint16_t i = 0; i < count; ++i) {
      std::unique_ptr<char[]> data(new char[stored]);
      std::memset(data.get(), 'a' + i, stored);
      // Indexes run on from the first one because the stage compares each with the position the
      // bucket writer gives out.
      job->bucketingJob->records.push_back({ChunkAddress(0, bucket, static_cast<uint16_t>(index + i)), std::move(data),
                                            stored, stored < 4096 ? uint8_t{2} : uint8_t{0}});
    }
    return job;
  }

  uint64_t run(std::unique_ptr<AddressedJob> job) {
    Module::Report report = 0;
    return stage_.run(std::move(job), out_.fn(), report);
  }

  UploadingJob& uploaded(size_t i) { return out_.at<UploadingJob>(i); }
  ComposingJob& composed(size_t i) { return dynamic_cast<ComposingJob&>(*uploaded(i).job); }

  BackStageRepo repo_;
  BucketingModule stage_;
  EmittedJobs out_;
  uint64_t seq_ = 0;
};

TEST_F(BucketingTest, DuplicatesLeaveAtOnceAndAFileLeavesWhenItsBucketCloses) {
  auto a = testing::openedFile("/a");
  auto b = testing::openedFile("/b");
  auto dups = std::make_unique<AddressedJob>(a, -1, seq_++);
  dups->segments.emplace_back(ChunkType::Dup, 0, ChunkAddress(0, 1, 0), 2);
  // Two duplicates bring no records, so no bucket opens and the stage releases them within the
  // same call.
  EXPECT_EQ(run(std::move(dups)), 0u);
  ASSERT_EQ(out_.jobs.size(), 1u);
  EXPECT_EQ(uploaded(0).bucketId, NO_BUCKET_ID);
  EXPECT_EQ(composed(0).segments.size(), 1u);
  EXPECT_EQ(composed(0).eofSize, -1);

  // A's last job: 10 chunks of 2000 stored bytes into bucket 5, which stays open.
  EXPECT_EQ(run(newChunks(a, 12 * 4096, 2, 5, 0, 10, 2000)), 20000u);
  EXPECT_EQ(out_.jobs.size(), 1u) << "A waits for bucket 5";
  // B's first chunk opens bucket 6: bucket 5 closes, A leaves naming it; B waits.
  run(newChunks(b, -1, 0, 6, 0, 3));
  ASSERT_EQ(out_.jobs.size(), 2u);
  EXPECT_EQ(uploaded(1).bucketId, 5u);
  // 10 chunks of 4096 bytes are 40960 raw; 20000 were stored, which leaves 20960.
  EXPECT_EQ(uploaded(1).compressSize, 20960u);
  EXPECT_EQ(composed(1).file, a);
  // Two duplicates and ten new chunks make twelve; the size comes with the job that empties the
  // file.
  EXPECT_EQ(composed(1).eofSize, 12 * 4096);
  EXPECT_TRUE(getBucketFilePath(repo_.engine->repository.getPoolWritePath(), 0, 5).exists());

  stage_.flush(out_.fn());
  // B has no end size yet: its segment leaves with bucket 6, and the flush's second pass finds
  // nothing more to send.
  ASSERT_EQ(out_.jobs.size(), 3u);
  EXPECT_EQ(uploaded(2).bucketId, 6u);
  EXPECT_EQ(uploaded(2).compressSize, 0u) << "uncompressed chunks save nothing";
  EXPECT_EQ(composed(2).file, b);
  EXPECT_EQ(composed(2).eofSize, -1);
  std::vector<uint64_t> seqs;
  for (size_t i = 0; i < 3; ++i) seqs.push_back(composed(i).seqId);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(BucketingTest, HeldSegmentsKeepRoomForTheirOwnFingerprintsOnly) {
  // Scattered rewrites: each changed block is a one-chunk segment, held until its bucket closes, which takes a
  // bucket's worth of new chunks; a segment's room must follow its chunks, not a fixed reserve.
  auto a = testing::openedFile("/a");
  uint8_t fingerprint[32] = {};
  for (uint16_t i = 0; i < 3; ++i) {
    // Only the third job carries the end size. The blocks are 0, 2 and 4, so no two segments
    // adjoin.
    auto job = newChunks(a, i == 2 ? 6 * 4096 : -1, 2 * i, 5, i, 1);
    fingerprint[0] = static_cast<uint8_t>(i);
    job->segments.back().addFingerprint(fingerprint);
    run(std::move(job));
  }
  EXPECT_TRUE(out_.jobs.empty()) << "the segments wait for bucket 5";
  stage_.flush(out_.fn());
  ASSERT_EQ(out_.jobs.size(), 1u);
  ASSERT_EQ(composed(0).segments.size(), 3u);
  uint8_t block = 0;
  for (const SegmentInfo& segment : composed(0).segments) {
    ASSERT_EQ(segment.getFingerprints().size(), 1u);
    EXPECT_EQ(segment.getFingerprints()[0][0], block++);
    // A capacity of one shows that the spare room was given up when the segment was queued.
    EXPECT_EQ(segment.getFingerprints().capacity(), 1u) << "segment at " << segment.getOffset();
  }
}

TEST_F(BucketingTest, RefusesMisplacedChunksAndAFileStartingBeforeThePreviousEnded) {
  auto a = testing::openedFile("/a");
  // A new bucket hands out position 0 first, while this chunk claims 3.
  auto misplaced = newChunks(a, -1, 0, 5, 3, 1);
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] { run(std::move(misplaced)); })),
            "Address not match[addr[0][5][3]][" +
                getBucketFilePath(repo_.engine->repository.getPoolWritePath(), 0, 5).posix_str() + "]");

  // A separate stage, since the refused chunk left the first one with bucket 5 open and a segment
  // queued.
  BackStageRepo other(CompressAlgorithm::None, EncryptAlgorithm::None);
  BucketingModule stage(*other.stream);
  Module::Report report = 0;
  // Leaves /x queued with end size -1 and emits nothing, which is the state that makes the next
  // file fail.
  stage.run(std::make_unique<AddressedJob>(testing::openedFile("/x"), -1, 0), out_.fn(), report);
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] {
              stage.run(std::make_unique<AddressedJob>(testing::openedFile("/y"), -1, 1), out_.fn(), report);
            })),
            "change opened file without EOFSize");
  // Refused at the cast, before the queue is looked at, although /x is still unfinished.
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { stage.run(std::make_unique<BucketingJob>(), out_.fn(), report); })),
            "Error: wrong input job type");
}

}  // namespace
}  // namespace DedupEngine
