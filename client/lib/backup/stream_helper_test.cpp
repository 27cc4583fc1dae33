#include <korvi-daemon/backup/stream_helper.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/testing/real_worker_world.h>
#include <tolvdedup-engine/testing/scripted_worker.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/state/global_stream.h>
#include <korvi-daemon/utility/agent_errors.h>

namespace {

using tolvkit::testing::raisedMessage;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kFarOffset = 1ull << 30;  // sparse: only the written ranges take space

std::string pattern(uint64_t length, char seed) {
  std::string bytes(length, '\0');
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>((i * 131) >> 12));
  return bytes;
}

class StreamHelperTest : public DedupEngine::testing::RealWorkerWorld {
 protected:
  void SetUp() override {
    RealWorkerWorld::SetUp();
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
  }
  void TearDown() override {
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    RealWorkerWorld::TearDown();
  }

  std::unique_ptr<Korvi::StreamHelper> startedStream() {
    const tolvkit::AuthInfo acct = account();
    auto stream = std::make_unique<Korvi::StreamHelper>(acct.accountId, acct.dedupToken, acct.privateKey, acct.ssoId);
    bool created = true;
    stream->createRepositoryIfNotExists(root().posix_str(), created);
    EXPECT_FALSE(created);
    stream->create(std::make_shared<DedupEngine::CryptoKeyStore>());
    EXPECT_TRUE(stream->waitStream(1000, 60));
    return stream;
  }
};

TEST_F(StreamHelperTest, ImagesWrittenByTransferReadBackThroughADedupChargedSequence) {
  auto stream = startedStream();
  const std::string first = "/vol/1/100/disk_{0}.img";
  const std::string second = "/vol/1/100/disk_{1}.img";
  const std::string head = pattern(8 * kMiB, 'a');
  const std::string tail = pattern(4 * kMiB, 'q');

  stream->open(first, "", false, tolvkit::ChargeInfo::ByTransferSize);
  ASSERT_TRUE(stream->isOpen());
  stream->write(0, head.size(), head.data());
  stream->write(kFarOffset, tail.size(), tail.data());
  stream->checkpoint(kFarOffset + tail.size());
  EXPECT_FALSE(stream->isOpen());
  EXPECT_EQ(raisedMessage<Korvi::Agent::Exception>([&] { stream->write(0, head.size(), head.data()); }),
            "file [" + first + "] is not opened");

  // A second create keeps the running stream, whatever key store it is given.
  stream->create(std::make_shared<DedupEngine::CryptoKeyStore>());

  stream->open(second, first, false, tolvkit::ChargeInfo::ByDedupSize);
  std::string got(head.size(), '\0');
  stream->read(0, got.size(), got.data());
  EXPECT_EQ(got, head);
  std::string far(tail.size(), '\0');
  stream->read(kFarOffset, far.size(), far.data());
  EXPECT_EQ(far, tail);
  EXPECT_EQ(stream->readCount(), 2);
  // Both reads came from the base version: one miss each, not one per range.
  EXPECT_EQ(stream->missCount(), 2);

  // Opening over an open file drops it uncommitted and starts the counters again.
  stream->open("/vol/1/100/disk_{2}.img", first, false, tolvkit::ChargeInfo::ByTransferSize);
  EXPECT_EQ(stream->readCount(), 0);
  EXPECT_EQ(stream->missCount(), 0);
  stream->close();
  EXPECT_FALSE(stream->isOpen());

  const std::string refused = raisedMessage<tolvkit::exception::DedupEngine::InvalidArgument>(
      [&] { stream->open("/vol/1/100/disk_{3}.img", "", false, tolvkit::ChargeInfo::ByDedupSize); });
  EXPECT_NE(refused.find("lastVersionFilePath should NOT be empty under ByDedupSize mode"), std::string::npos)
      << refused;
  EXPECT_FALSE(stream->isOpen());
}

TEST_F(StreamHelperTest, AnInterruptEndsAWaitAndLeavesTheFileOpen) {
  auto stream = startedStream();
  stream->open("/vol/1/100/disk_{0}.img", "", false, tolvkit::ChargeInfo::ByTransferSize);
  std::atomic<bool> stop = true;
  stream->setInterruptCondition([&] { return stop.load(); });
  const std::string data = pattern(kMiB, 'z');
  EXPECT_EQ(raisedMessage<Korvi::Agent::StopConditionMet>([&] { stream->write(0, data.size(), data.data()); }),
            "stop condition meet while write");
  EXPECT_TRUE(stream->isOpen());
  EXPECT_THROW(stream->waitStream(1000, -1), Korvi::Agent::StopConditionMet);
  // The abandoned write is waited for when the file goes.
  stream->close();
  EXPECT_FALSE(stream->isOpen());
}

TEST_F(StreamHelperTest, AccountFlagsFollowTheSettings) {
  struct Case {
    const char* authFork;
    const char* nativeLogin;
  };
  for (const Case& c : {Case{"0", "0"}, Case{"1", "0"}, Case{"0", "1"}, Case{"1", "1"}}) {
    SCOPED_TRACE(std::string("auth_fork ") + c.authFork + ", native_login " + c.nativeLogin);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_AUTH_FORK, c.authFork);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_NATIVE_LOGIN, c.nativeLogin);
    cloud().clearLog();
    auto stream = startedStream();
    bool scoped = false;
    bool headerLogin = false;
    bool cookieLogin = false;
    for (const Json::Value& record : cloud().log()) {
      if (record["path"].asString().rfind("/scope/", 0) == 0) scoped = true;
      if (tolvkit::testing::CloudStandin::hasHeader(record, "x-korvi-authorization")) headerLogin = true;
      if (tolvkit::testing::CloudStandin::header(record, "cookie").find("id=") != std::string::npos) {
        cookieLogin = true;
      }
    }
    EXPECT_EQ(scoped, std::string(c.authFork) == "1");
    EXPECT_EQ(headerLogin, std::string(c.nativeLogin) == "1");
    EXPECT_EQ(cookieLogin, std::string(c.nativeLogin) != "1");
  }
}

class StreamHelperAloneTest : public ::testing::Test {
 protected:
  tolvkit::testing::TempDir dir_;
};

TEST_F(StreamHelperAloneTest, WithoutAStreamNothingReachesTheEngine) {
  Korvi::StreamHelper stream("acct-1", "dedup-token", "private-key", "session");
  int asked = 0;
  stream.setInterruptCondition([&] {
    ++asked;
    return false;
  });
  EXPECT_FALSE(stream.waitStream(1000, -1));
  EXPECT_EQ(asked, 0);
  stream.setRateLimitation({{0, 1000}});
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(raisedMessage<Korvi::Agent::Exception>([&] { stream.checkpoint(10); }), "file [] is not opened");
  EXPECT_THROW(stream.open("/vol/1/100/disk_{0}.img", "", false, tolvkit::ChargeInfo::ByTransferSize),
               Korvi::Agent::Exception);
  char byte = 0;
  EXPECT_THROW(stream.read(0, 1, &byte), Korvi::Agent::Exception);
}

TEST_F(StreamHelperAloneTest, RepositoryIsCreatedOnceAndNeverOutsideAnAbsolutePath) {
  Korvi::StreamHelper stream("acct-1", "dedup-token", "private-key", "session");
  const std::string root = dir_.file("repo");
  std::filesystem::create_directories(root);
  bool created = false;
  stream.createRepositoryIfNotExists(root, created);
  EXPECT_TRUE(created);
  EXPECT_TRUE(DedupEngine::isRepository(tolvkit::Path(root)));
  stream.createRepositoryIfNotExists(root, created);
  EXPECT_FALSE(created);

  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  for (const std::string& path : {std::string(), std::string("relative/repo")}) {
    created = true;
    EXPECT_THROW(stream.createRepositoryIfNotExists(path, created), Korvi::Agent::Exception) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("@data")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("relative")));
  std::filesystem::current_path(before);
}

// The worker holds back its answer to the stream's opening, so the stream never comes up.
TEST_F(StreamHelperAloneTest, RunningOutOfTriesIsNotAStreamThatCameUp) {
  DedupEngine::testing::KeyStandin standin("stream password");
  standin.cloud().script(tolvkit::testing::CloudStandin::replyRule("/umbrixa/backup/v1/stream", 200, "{}", -1));
  std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
  const std::string root = dir_.file("repo");
  std::filesystem::create_directories(root);
  const tolvkit::AuthInfo acct = DedupEngine::testing::KeyStandin::account();
  Korvi::StreamHelper stream(acct.accountId, acct.dedupToken, acct.privateKey, acct.ssoId);
  bool created = false;
  stream.createRepositoryIfNotExists(root, created);
  ASSERT_TRUE(created);
  DedupEngine::testing::ScriptedWorker worker{tolvkit::Path(root)};
  worker.hold();
  stream.create(std::make_shared<DedupEngine::CryptoKeyStore>());
  EXPECT_FALSE(stream.waitStream(20, 2));
  worker.release();
  EXPECT_TRUE(stream.waitStream(1000, 30));
}

TEST(DedupKeyStoreTest, StreamsShareTheStoreUntilARenewal) {
  Helper::DedupKeyStore holder;
  EXPECT_EQ(holder.getStore(), nullptr);
  holder.renewStore();
  const auto first = holder.getStore();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holder.getStore(), first);
  holder.renewStore();
  EXPECT_NE(holder.getStore(), nullptr);
  EXPECT_NE(holder.getStore(), first);
}

}  // namespace
