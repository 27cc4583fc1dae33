#include <korvi-daemon/backup/stream_helper.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/real_worker_world.h>

#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/utility/agent_errors.h>

namespace {

using tolvkit::testing::raisedMessage;

constexpr uint64_t kMiB = 1ull << 20;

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
    const tolvkit::AuthInfo acct = DedupEngineTest::prepareTask(account(), "target-1", 60);
    auto stream = std::make_unique<Korvi::StreamHelper>(acct.accountId, acct.dedupToken, acct.privateKey, acct.ssoId);
    bool created = true;
    stream->createRepositoryIfNotExists(root().posix_str(), created);
    EXPECT_FALSE(created);
    stream->create(std::make_shared<DedupEngine::CryptoKeyStore>());
    EXPECT_TRUE(stream->waitStream(1000, 60));
    return stream;
  }
};

TEST_F(StreamHelperTest, AnInterruptEndsAWaitAndLeavesTheFileOpen) {
  auto stream = startedStream();
  stream->open("vol/1/100/disk_{0}.img", "", false, tolvkit::ChargeInfo::ByTransferSize);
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

// Sequence 0 of an image, charged by transfer, is written and committed, and read back through
// sequence 1 on it. (A file charged by dedup size takes nothing from its base version, by the
// engine's rule, so it reads back only what it wrote itself.)
TEST_F(StreamHelperTest, ACommittedSequenceReadsBackThroughTheNext) {
  auto stream = startedStream();
  const std::string head = pattern(8 * kMiB, 'a');
  const std::string first = "a/b/100/disk_{0}.img";
  stream->open(first, "", false, tolvkit::ChargeInfo::ByTransferSize);
  for (uint64_t at = 0; at < head.size(); at += kMiB) stream->write(at, kMiB, head.data() + at);
  stream->checkpoint(head.size());
  EXPECT_FALSE(stream->isOpen());
  EXPECT_EQ(raisedMessage<Korvi::Agent::Exception>([&] { stream->write(0, kMiB, head.data()); }),
            "file [" + first + "] is not opened");
  EXPECT_NE(raisedMessage<tolvkit::exception::InvalidArgument>([&] {
              stream->open("a/b/100/disk_{1}.img", "", false, tolvkit::ChargeInfo::ByDedupSize);
            }).find("lastVersionFilePath should NOT be empty under ByDedupSize mode"),
            std::string::npos);

  stream->open("a/b/100/disk_{1}.img", first, true, tolvkit::ChargeInfo::ByTransferSize);
  std::string back(kMiB, '\x55');
  for (const uint64_t at : {uint64_t{0}, 5 * kMiB, 7 * kMiB}) {
    stream->read(at, kMiB, back.data());
    EXPECT_TRUE(back == head.substr(at, kMiB)) << "at " << at;
  }
  EXPECT_EQ(stream->readCount(), 3);
  EXPECT_GE(stream->missCount(), 1);  // the first read of a new version asks the engine
  EXPECT_LE(stream->missCount(), 3);
  stream->close();
  EXPECT_FALSE(stream->isOpen());
}

// A sparse image: its start and a piece far beyond, with a hole between. The stream serves the
// image's next file after the commit, and the hole reads back as zeros.
TEST_F(StreamHelperTest, ASparseSequenceLeavesTheStreamForTheNextFile) {
  auto stream = startedStream();
  const std::string head = pattern(8 * kMiB, 'h');
  const std::string tail = pattern(4 * kMiB, 't');
  const uint64_t far = 1ull << 30;
  const std::string first = "a/b/100/disk_{0}.img";
  stream->open(first, "", false, tolvkit::ChargeInfo::ByTransferSize);
  for (uint64_t at = 0; at < head.size(); at += kMiB) stream->write(at, kMiB, head.data() + at);
  for (uint64_t at = 0; at < tail.size(); at += kMiB) stream->write(far + at, kMiB, tail.data() + at);
  stream->checkpoint(far + tail.size());

  stream->open("a/b/100/disk_{1}.img", first, true, tolvkit::ChargeInfo::ByTransferSize);
  struct Expected {
    uint64_t at;
    std::string bytes;
  };
  const Expected cases[] = {{0, head.substr(0, kMiB)},
                            {7 * kMiB, head.substr(7 * kMiB, kMiB)},
                            {64 * kMiB, std::string(kMiB, '\0')},
                            {far, tail.substr(0, kMiB)},
                            {far + 3 * kMiB, tail.substr(3 * kMiB, kMiB)}};
  std::string back(kMiB, '\x55');
  for (const Expected& expected : cases) {
    stream->read(expected.at, kMiB, back.data());
    EXPECT_TRUE(back == expected.bytes) << "at " << expected.at;
  }
  stream->close();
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
  EXPECT_THROW(stream.open("vol/1/100/disk_{0}.img", "", false, tolvkit::ChargeInfo::ByTransferSize),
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
