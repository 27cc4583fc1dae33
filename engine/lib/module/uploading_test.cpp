/*
 * Runs UploadingModule against the fixture's object store and checks both what reaches the store
 * and which UpdatingJob comes out. A test writes a real bucket file, wraps its id in an
 * UploadingJob and passes that through run, which collects the emitted jobs in out_. The result is
 * then read from the emitted job, from the local file, which leaves its path after a successful
 * upload, and from the store. The stage works on repo_->stream, so SetUp fills in the stream's
 * account and sequence id before a test builds the stage.
 */
#include <tolvdedup-engine/module/uploading.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <tolvkit/exception/classes.h>

#include <tolvkit/testing/object_store_test_support.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/util/chunk.h>

#include <tolvdedup-engine/testing/back_stage.h>

namespace DedupEngine {
namespace {

using testing::BackStageRepo;
using testing::EmittedJobs;

class UploadingTest : public tolvkit::objstore_test::ObjectStoreTest {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    repo_ = std::make_unique<BackStageRepo>(CompressAlgorithm::None, EncryptAlgorithm::None);
    tolvkit::AuthInfo uploads = account();
    // With 1 the stage uploads; the test that sets 0 expects no PUT at all.
    uploads.flags = 1;
    repo_->stream->auth = uploads;
    // Becomes the suffix of the remote name, ".17" in the first test.
    repo_->stream->sequenceId = 17;
  }

  tolvkit::Path writeBucket(uint64_t bucketId) {
    BucketFileWrite bucket(repo_->engine->repository.getPoolWritePath(), 0, bucketId, BUCKET_MODE_REQUIRED,
                           NO_DATA_KEY_ID);
    // Three chunks of 4096 bytes, filled with 'a', 'b' and 'c', give 12288 bytes of payload,
    // stored uncompressed.
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<char[]> data(new char[4096]);
      std::memset(data.get(), 'a' + i, 4096);
      bucket.writeBuf(CompressType::Uncompressed, Chunk(std::move(data), 4096));
    }
    bucket.flush();
    return bucket.getPath();
  }

  // The fixed 123 is the compressed size: it has to come out unchanged as compressSize whether or
  // not anything is sent, just as seq comes out as seqId.
  std::unique_ptr<UploadingJob> uploadingJob(uint64_t bucketId, uint64_t seq) {
    auto composing = std::make_unique<ComposingJob>(testing::openedFile("/f"), -1, std::list<SegmentInfo>{}, seq);
    return std::make_unique<UploadingJob>(std::move(composing), bucketId, 123);
  }

  uint64_t run(UploadingModule& stage, std::unique_ptr<Job> job) {
    Module::Report report = 0;
    return stage.run(std::move(job), out_.fn(), report);
  }

  std::unique_ptr<BackStageRepo> repo_;
  EmittedJobs out_;
};

TEST_F(UploadingTest, ABucketGoesToTheAccountsPoolUnderItsSequenceIdAndLeavesForTheTrashBin) {
  const tolvkit::Path local = writeBucket(4);
  // Read before the run, because a successful upload moves the file away.
  const std::string bytes = tolvkit::testing::readFile(local.posix_str());
  UploadingModule stage(*repo_->stream);
  const std::string remote = stage.remotePath(4).posix_str();
  EXPECT_EQ(remote,
            "acct-1/@data/Pool/" + local.relative(repo_->engine->repository.getPoolWritePath()).posix_str() + ".17");
  EXPECT_EQ(run(stage, uploadingJob(4, 6)), bytes.size());
  ASSERT_EQ(out_.jobs.size(), 1u);
  auto& updating = out_.at<UpdatingJob>(0);
  EXPECT_EQ(updating.seqId, 6u);
  EXPECT_EQ(updating.uploadSize, bytes.size());
  EXPECT_EQ(updating.compressSize, 123u);
  EXPECT_EQ(updating.bucketId, 4u);
  EXPECT_FALSE(local.exists()) << "moved into the trash bin";
  // Fetched through an agent made here, so the bytes are compared as the store holds them and not
  // as the stage reported them.
  tolvkit::TransferAgent::factory(account())->recvFile(tolvkit::Path(remote), tolvkit::Path(dir_.file("back")));
  EXPECT_EQ(tolvkit::testing::readFile(dir_.file("back")), bytes);
  EXPECT_EQ(logText().find("sso-secret-42"), std::string::npos) << "no credential in the log";
}

TEST_F(UploadingTest, NothingIsSentWithoutABucketOrWithUploadsSwitchedOff) {
  const tolvkit::Path local = writeBucket(2);
  UploadingModule stage(*repo_->stream);
  EXPECT_EQ(run(stage, uploadingJob(NO_BUCKET_ID, 0)), 0u);
  EXPECT_EQ(out_.at<UpdatingJob>(0).bucketId, NO_BUCKET_ID);
  EXPECT_EQ(out_.at<UpdatingJob>(0).compressSize, 123u);
  // Changed after the stage was built, and still effective: the stage goes by the stream's current
  // flags when it runs.
  repo_->stream->auth.flags = 0;
  EXPECT_EQ(run(stage, uploadingJob(2, 1)), 0u);
  EXPECT_EQ(out_.at<UpdatingJob>(1).bucketId, 2u);
  EXPECT_EQ(out_.at<UpdatingJob>(1).uploadSize, 0u);
  EXPECT_TRUE(local.exists());
  EXPECT_TRUE(sent("PUT").empty());
  EXPECT_EQ(out_.jobs.size(), 2u);
  Module::Report report = 0;
  // A job of another type is refused before anything is emitted, so the count stays at two.
  EXPECT_THROW(stage.run(std::make_unique<ComposingJob>(testing::openedFile("/f"), -1, std::list<SegmentInfo>{}, 0),
                         out_.fn(), report),
               tolvkit::exception::InvalidArgument);
  EXPECT_EQ(out_.jobs.size(), 2u);
}

TEST_F(UploadingTest, AFailedUploadKeepsTheBucketAndEmitsNothing) {
  const tolvkit::Path local = writeBucket(3);
  UploadingModule stage(*repo_->stream);
  Json::Value rule = tolvkit::testing::CloudStandin::replyRule("", 500, "", -1);
  // Matching by prefix instead of one exact path makes the 500 reply hit whatever object name the
  // stage picks under the account.
  rule.removeMember("path");
  rule["path_prefix"] = objectPath("acct-1/");
  cloud().script(rule);
  EXPECT_ANY_THROW(run(stage, uploadingJob(3, 0)));
  EXPECT_TRUE(local.exists());
  EXPECT_TRUE(out_.jobs.empty());
}

TEST_F(UploadingTest, AThreadsAgentServesOneAccountAndIsRebuiltForAnother) {
  tolvkit::AuthInfo first = account();
  first.flags = 1;
  tolvkit::AuthInfo second = first;
  // The two accounts differ in this token alone, which is enough to require a new agent.
  second.dedupToken = "dt_other_stream";
  const auto a = UploadingModule::getTransferAgent(first);
  EXPECT_EQ(UploadingModule::getTransferAgent(first), a);
  const auto b = UploadingModule::getTransferAgent(second);
  EXPECT_NE(b, a) << "another account's identity never reuses the first agent";
  EXPECT_EQ(UploadingModule::getTransferAgent(second), b);
  std::shared_ptr<tolvkit::TransferAgent> onOtherThread;
  // The join comes before the comparison, so the pointer is fully written when read. Since b is
  // still held, the other thread's agent cannot happen to get the same address.
  std::thread([&] { onOtherThread = UploadingModule::getTransferAgent(second); }).join();
  EXPECT_NE(onOtherThread, b);
}

}  // namespace
}  // namespace DedupEngine
