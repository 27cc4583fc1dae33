// The dedup stream on the engine's scripted worker: what the stream asks of the worker, and how
// its start-up wait ends.
#include <korvi-daemon/backup/stream_helper.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/util/exception.h>

#include <korvi-daemon/utility/agent_errors.h>

#include <korvi-daemon/testing/stream_run.h>

namespace {

using korvi::backup_testing::RunLog;
using korvi::backup_testing::StreamRunTest;
using korvi::backup_testing::workerError;

class ScriptedStreamTest : public StreamRunTest {
 protected:
  static const std::string& key() { return DedupEngine::testing::standinSigningKeys().first; }
  std::unique_ptr<Korvi::StreamHelper> createdStream() {
    auto stream = std::make_unique<Korvi::StreamHelper>("main-7", "tok-1", key(), kSessionId);
    bool created = false;
    stream->createRepositoryIfNotExists(repository(), created);
    stream->create(std::make_shared<DedupEngine::CryptoKeyStore>());
    return stream;
  }
};

TEST_F(ScriptedStreamTest, TheAccountCarriesTheSettingsFlagsAndTheStreamsRetryLimit) {
  struct Case {
    const char* authFork;
    const char* nativeLogin;
    uint32_t flags;
  };
  const Case cases[] = {{"0", "0", 3}, {"1", "0", 7}, {"0", "1", 11}, {"1", "1", 15}, {"yes", "", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("auth_fork ") + c.authFork + ", native_login " + c.nativeLogin);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_AUTH_FORK, c.authFork);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_NATIVE_LOGIN, c.nativeLogin);
    {
      auto stream = createdStream();
      EXPECT_TRUE(stream->waitStream(1000, 30));
      const auto open = worker_->openStreamRequest();
      EXPECT_EQ(open.authFlags, c.flags);
      EXPECT_EQ(open.maxRetry, 985);
      EXPECT_EQ(open.accountId, "main-7");
      EXPECT_EQ(open.ssoId, kSessionId);
      EXPECT_EQ(open.dedupToken, "tok-1");
    }
    // The next worker records itself only once this one has gone.
    worker_.reset();
    worker_ = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(repository()));
  }
}

TEST_F(ScriptedStreamTest, ASecondCreateAndAnEarlyRateTableReachNothing) {
  Korvi::StreamHelper stream("main-7", "tok-1", key(), kSessionId);
  stream.setRateLimitation({{0, 1000}});
  bool created = false;
  stream.createRepositoryIfNotExists(repository(), created);
  stream.create(std::make_shared<DedupEngine::CryptoKeyStore>());
  EXPECT_TRUE(stream.waitStream(1000, 30));
  const size_t commands = worker_->commands().size();
  stream.create(std::make_shared<DedupEngine::CryptoKeyStore>());
  EXPECT_TRUE(stream.waitStream(1000, 30));
  EXPECT_EQ(worker_->commands().size(), commands);
  EXPECT_TRUE(worker_->rateChanges().empty());
  stream.setRateLimitation({{0, 1000}, {600, 2000}});
  ASSERT_TRUE(worker_->waitForCommands(commands + 1));
  ASSERT_EQ(worker_->rateChanges().size(), 1u);
  EXPECT_EQ(worker_->rateChanges()[0].rates.size(), 2u);
}

// After a busy answer the start-up stays outstanding and is never answered: a limited wait ends
// with false once its tries ran out, the busy answer counting none.
TEST_F(ScriptedStreamTest, TriesThatRunOutBeforeTheStreamIsUpAnswerFalse) {
  worker_->failNext(DedupEngine::Worker::CMD_OPEN_WORKER_STREAM,
                    workerError<tolvkit::exception::DedupEngine::ServerBusy>("server busy"));
  auto stream = createdStream();
  int asked = 0;
  stream->setInterruptCondition([&] {
    ++asked;
    return false;
  });
  EXPECT_FALSE(stream->waitStream(20, 3));
  EXPECT_EQ(asked, 5);
  EXPECT_FALSE(stream->waitStream(20, 0));
  EXPECT_EQ(asked, 6);
}

// A busy service answers the start-up at once; the stream waits on without a limit, a slice at a
// time, and only the interrupt condition ends the wait.
TEST_F(ScriptedStreamTest, ABusyServiceIsWaitedOnUntilTheInterruptHolds) {
  worker_->failNext(DedupEngine::Worker::CMD_OPEN_WORKER_STREAM,
                    workerError<tolvkit::exception::DedupEngine::ServerBusy>("server busy"));
  auto stream = createdStream();
  int asked = 0;
  stream->setInterruptCondition([&] { return ++asked == 6; });
  RunLog log;
  EXPECT_EQ(tolvkit::testing::raisedMessage<Korvi::Agent::StopConditionMet>([&] { stream->waitStream(20, -1); }),
            "stop condition meet while wait stream");
  EXPECT_EQ(asked, 6);
  EXPECT_TRUE(log.contains("failed to wait stream init"));
  // The busy answer came at once; the rest of its slice is waited out rather than asked again.
  ASSERT_FALSE(clock_.sleptMillis().empty());
  EXPECT_LE(clock_.sleptMillis()[0], 20u);
  EXPECT_FALSE(log.contains(key()));
  EXPECT_FALSE(log.contains(kSessionId));
}

}  // namespace
