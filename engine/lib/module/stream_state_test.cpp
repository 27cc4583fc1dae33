#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <string>

#include <json/value.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine {
namespace {

namespace dex = tolvkit::exception::DedupEngine;
using tolvkit::testing::raisedMessage;

tolvkit::AuthInfo streamWithoutService() {
  tolvkit::AuthInfo auth;
  auth.flags = 0;
  return auth;
}

class StreamStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tolvkit::Path(dir_.file("repo"));
    ASSERT_EQ(::mkdir(root_.posix_str().c_str(), 0755), 0);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::None);
    engine_ = std::make_unique<EngineState>(root_, streamWithoutService(), nullptr);
  }

  bool mentions(const std::string& message, const std::string& part) { return message.find(part) != std::string::npos; }

  tolvkit::testing::TempDir dir_;
  tolvkit::Path root_;
  std::unique_ptr<EngineState> engine_;
};

TEST_F(StreamStateTest, ServerCommitIdOnlyGrowsAndAFullCheckpointCoversEveryAllocatedBucket) {
  StreamState stream(*engine_, streamWithoutService());
  EXPECT_EQ(stream.streamId, 0u);
  EXPECT_EQ(stream.composingOffset, 0u);
  stream.availBukID = 12;
  EXPECT_TRUE(mentions(raisedMessage<dex::DedupException>([&] { stream.setServerCommitBukID(10, true); }),
                       "Invalid full checkpoint, server commit[10], availID[12]"));
  EXPECT_EQ(stream.setServerCommitBukID(10, false), 0u);
  stream.availBukID = 10;
  EXPECT_EQ(stream.setServerCommitBukID(10, true), 10u);
  EXPECT_TRUE(mentions(raisedMessage<dex::DedupException>([&] { stream.setServerCommitBukID(9, false); }),
                       "response bucket ID smaller than local[9][10]"));
  EXPECT_TRUE(mentions(raisedMessage<dex::DedupException>([&] { stream.getBkpFileReader(); }),
                       "no backup file reader provide"));
}

TEST_F(StreamStateTest, CommitRaisesTheIdOncePerCheckpoint) {
  StreamState stream(*engine_, streamWithoutService());
  stream.commit();  // nothing allocated: committed, id unchanged
  EXPECT_EQ(engine_->committedStreams.at(0), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_TRUE(mentions(raisedMessage<dex::DedupException>([&] { stream.commit(); }), "Stream[0] commit twice"));
  engine_->completeFlush({}, false);

  stream.availBukID = 7;
  stream.commit();
  EXPECT_EQ(stream.localCommitBukID, 7u);
  engine_->completeFlush({}, false);
  EXPECT_EQ(loadRepoInfo(Repository::getRepoPath(root_)).first[0], 7u);

  stream.localCommitBukID = 9;
  EXPECT_TRUE(mentions(raisedMessage<dex::DedupException>([&] { stream.commit(); }),
                       "Invalid condition, _localCommitBukID[9] > _availBukID[7]"));
}

TEST_F(StreamStateTest, SamplesWaitForTheServiceAndACommitRefusesThoseItLacks) {
  StreamState stream(*engine_, streamWithoutService());
  stream.addSampleCandidate(5, 16, {});
  EXPECT_TRUE(mentions(raisedMessage<tolvkit::exception::Exception>([&] { stream.addSampleCandidate(5, 16, {}); }),
                       "_lastAddBukId[5] > bucketId[5]"));
  stream.addSampleCandidate(9, 16, {});
  stream.dumpSampleCandidate(5);
  EXPECT_EQ(stream.sampling.getAll().size(), 1u);
  EXPECT_TRUE(mentions(raisedMessage<tolvkit::exception::Exception>([&] { stream.commit(); }),
                       "sampling buffer should be empty after flush."));
  ASSERT_EQ(stream.sampling.getAll().size(), 1u);  // the bucket the service lacks stays
  EXPECT_EQ(stream.sampling.getAll().front().bucketId, 9u);
}

TEST_F(StreamStateTest, ProgressCountsWhileAliveAndClosingNeverWaitsForThePeriod) {
  auto closed = std::async(std::launch::async, [&] {
    StreamState stream(*engine_, streamWithoutService());
    EXPECT_FALSE(stream.keepAliveUpdate(tolvkit::Path("/f"), 10, 100, 4));
    EXPECT_FALSE(stream.keepAliveUpdate(tolvkit::Path("/f"), 5, 100, 1));
    EXPECT_EQ(stream.getLocalProgress(), std::make_pair(uint64_t{15}, uint64_t{5}));
  });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  closed.get();
}

TEST_F(StreamStateTest, ComposingContinuesAtTheEndOfTheLastRecordOfTheSession) {
  const tolvkit::Path comp = Repository::getCompPath(root_);
  uint64_t second = 0;
  uint64_t end = 0;
  {
    CompositionWrite writer(comp, 2, 4);
    for (int record = 0; record < 2; ++record) {
      second = writer.start(0);
      end = writer._end(true, Json::Value(Json::objectValue)).second;
    }
  }
  {
    FileMapWrite map(getFileMapPath(Repository::getRepoPath(root_)), false);
    map.insert(tolvkit::Path("/a"), 0, {}, 1, 2, 4, 64, {}, tolvkit::Path(""), 1);
    map.insert(tolvkit::Path("/b"), 0, {}, 1, 2, 4, second, {}, tolvkit::Path(""), 1);
    map.insert(tolvkit::Path("/c"), 0, {}, 1, 2, 5, 999999, {}, tolvkit::Path(""), 1);
  }
  FileMapRead map(getFileMapPath(Repository::getRepoPath(root_)), true);
  EXPECT_EQ(get_composing_offset(comp, 2, 4, map), end);
  EXPECT_EQ(get_composing_offset(comp, 3, 4, map), 0u);
}

}  // namespace
}  // namespace DedupEngine
