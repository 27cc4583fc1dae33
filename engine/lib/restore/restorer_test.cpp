// The restorers on files the real write chain backed up to the cloud stand-in, restored through its restore service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/object_store_test_support.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/restore/restorer.h>
#include <tolvdedup-engine/testing/received_backup.h>

namespace DedupEngine::API::Restore {
namespace {

constexpr uint64_t kBlock = testing::kReceivedBlock;
constexpr char kPrivateKeyPath[] = "/umbrixa/backup/v1/key/enc-privatekey";
constexpr char kDataPath[] = "/umbrixa/restore/v1/stream/data";
constexpr char kSizePath[] = "/umbrixa/restore/v1/stream/size";

// The repository key pair the backups wrap their data keys under: one 4096-bit pair for the program.
const std::pair<std::string, std::string>& restorerRepoKeys() {
  static const auto keys = KorviTolvern::Crypto::GenerateRSAKey(4096);
  return keys;
}

// What a restore delivered: the bytes of data and zero pieces at their offsets, and the end records.
class Delivered {
 public:
  explicit Delivered(uint64_t size) : bytes_(size, '\x77') {}

  ResultCallback callback() {
    return [this](const ReadResult& r) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (r.type == ReadResult::kEnd) {
        ends_.push_back(r.offset);
      } else if (r.type == ReadResult::kData) {
        bytes_.replace(r.offset, r.length, r.data, r.length);
      } else {
        bytes_.replace(r.offset, r.length, r.length, '\0');
      }
    };
  }
  std::string range(uint64_t offset, uint64_t length) const { return bytes_.substr(offset, length); }
  const std::vector<uint64_t>& ends() const { return ends_; }

 private:
  std::mutex mutex_;
  std::string bytes_;  // 0x77 where nothing was delivered
  std::vector<uint64_t> ends_;
};

class RestorerTest : public tolvkit::objstore_test::ObjectStoreTest {
 protected:
  // "/disk.img" backed up by the real write chain, with a hole of 10 blocks.
  void backUpDisk() {
    backups_ = std::make_unique<testing::ReceivedBackups>(dir_.path(), account(), restorerRepoKeys().second);
    content_ = testing::receivedContent(21, 60);
    content_.resize(content_.size() - 700);
    expected_ = content_;
    std::fill(expected_.begin() + 20 * kBlock, expected_.begin() + 30 * kBlock, '\0');  // never written
    backups_->backUp("tgt-1", "/disk.img", content_, {{0, 20 * kBlock}, {30 * kBlock, content_.size()}}, false);
    cloud().clearLog();
  }

  // A file the service knows only by its size.
  void closeEmptyFile(const std::string& path, int64_t size) {
    tolvkit::AuthInfo task = account();
    tolvkit::KorviBackupAgent::createDedupfile(task, "backup", "tgt-0", "id", false, 1);
    task.dedupToken = tolvkit::KorviBackupAgent::getDedupToken(task, "tgt-0", "id");
    tolvkit::KorviBackupAgent agent(task);
    agent.close(agent.openForWrite(tolvkit::Path(path), 1, tolvkit::Path(""), std::nullopt, 0, "t", {}, {}), size, {});
  }

  std::shared_ptr<Stream> stream() { return createStream(account(), keys_); }
  Json::Value restoreState() { return cloud().control("GET", "restore"); }

  const DecryptParams keys_{"", restorerRepoKeys().first};
  std::unique_ptr<testing::ReceivedBackups> backups_;
  std::string content_;
  std::string expected_;
};

// A given private key contacts nothing for the key; jobs of 4 chunks share one data-key request per restore.
TEST_F(RestorerTest, TheWholeFileRestoresByteForByteAskingEachDataKeyOnce) {
  backUpDisk();
  Delivered delivered(expected_.size());
  ExtraOpt small;
  small.maxChunksPerJob = 4;
  {
    Restorer restorer(stream(), tolvkit::Path("/disk.img"), delivered.callback(), {}, &small);
    EXPECT_EQ(restorer.getFileSize(), expected_.size());
    EXPECT_EQ(restorer.getDataSize(), std::make_pair(41 * kBlock, 8 * kBlock));  // whole blocks; the zero run
    restorer.restore();
    EXPECT_GT(restorer.getProgress(), 0u);
  }
  // The hole was never delivered; everything else was, and reads as backed up.
  EXPECT_TRUE(delivered.range(0, 20 * kBlock) == expected_.substr(0, 20 * kBlock));
  EXPECT_EQ(delivered.range(20 * kBlock, 10 * kBlock), std::string(10 * kBlock, '\x77'));
  EXPECT_TRUE(delivered.range(30 * kBlock, expected_.size()) == expected_.substr(30 * kBlock));
  EXPECT_EQ(delivered.ends(), std::vector<uint64_t>{expected_.size()});

  const Json::Value state = restoreState();
  EXPECT_EQ(state["private_key_requests"].asUInt(), 0u);
  ASSERT_EQ(state["data_key_requests"].size(), 1u);
  EXPECT_GT(cloud().requests(kDataPath).size(), 5u);
  EXPECT_EQ(state["deletions"].asUInt(), 1u);  // the restorer held the stream's last reference
}

// Ranges end at or before the file's end, checked before any request; each fragment restore ends with its own end
// record.
TEST_F(RestorerTest, RangesAreCheckedFirstAndFragmentsRestoreTheirOwnRange) {
  backUpDisk();
  const uint64_t size = expected_.size();
  std::shared_ptr<Stream> held = stream();
  Delivered delivered(size);
  EXPECT_NO_THROW(Restorer(held, tolvkit::Path("/disk.img"), 0, size, delivered.callback(), {}, nullptr));
  EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { Restorer(held, tolvkit::Path("/disk.img"), 1, size, delivered.callback(), {}, nullptr); })),
            "file[/disk.img], offset [1] (len [" + std::to_string(size) + "]) exceed file size: [" +
                std::to_string(size) + "]");

  FragmentRestorer fragments(held, tolvkit::Path("/disk.img"));
  EXPECT_THROW(fragments.getDataSize(size - 10, 11), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(fragments.restore(UINT64_MAX, 2, delivered.callback(), {}, nullptr),
               tolvkit::exception::InvalidArgument);
  EXPECT_TRUE(cloud().requests(kSizePath).empty());
  EXPECT_TRUE(cloud().requests(kDataPath).empty());

  fragments.restore(5 * kBlock + 100, 8 * kBlock - 100, delivered.callback(), {}, nullptr);
  fragments.restore(33 * kBlock, size - 33 * kBlock, delivered.callback(), {}, nullptr);
  EXPECT_EQ(delivered.ends(), (std::vector<uint64_t>{13 * kBlock, size}));
  EXPECT_TRUE(delivered.range(5 * kBlock + 100, 8 * kBlock - 100) ==
              expected_.substr(5 * kBlock + 100, 8 * kBlock - 100));
  EXPECT_TRUE(delivered.range(33 * kBlock, size) == expected_.substr(33 * kBlock));
  EXPECT_EQ(delivered.range(0, 5 * kBlock + 100), std::string(5 * kBlock + 100, '\x77'));
  EXPECT_EQ(fragments.getDataSize(40 * kBlock, 8 * kBlock), std::make_pair(uint64_t{0}, 8 * kBlock));
}

// Without a private key the account's key is asked for at every restore; a reply of any count but one fails that
// restore only.
TEST_F(RestorerTest, EveryRestoreAsksForTheKeyAndNeedsExactlyOne) {
  closeEmptyFile("/disk.img", 8192);
  Delivered delivered(8192);
  Restorer restorer(createStream(account(), {"password", ""}), tolvkit::Path("/disk.img"), delivered.callback(), {},
                    nullptr);
  cloud().script(tolvkit::testing::CloudStandin::replyRule(kPrivateKeyPath, 200, "[]"));
  cloud().script(
      tolvkit::testing::CloudStandin::replyRule(kPrivateKeyPath, 200,
                                                R"([{"dkey_start_idx":0,"key_id":1,"key":"a","master_key_id":"m"},)"
                                                R"({"dkey_start_idx":0,"key_id":2,"key":"b","master_key_id":"m"}])"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tolvkit::testing::messageTail(
                  tolvkit::testing::raisedMessage<tolvkit::exception::Exception>([&] { restorer.restore(); })),
              "Counts of private key should be only 1");
  }
  EXPECT_EQ(cloud().requests(kPrivateKeyPath).size(), 2u);
  EXPECT_TRUE(cloud().requests(kDataPath).empty());
  EXPECT_TRUE(delivered.ends().empty());
}

// A version whose backup failed at the service while its buckets went up: the service opens the file, whose close
// reached it, and answers the reads of its data with the NotFound of a bucket it never stored. Many small jobs on
// one read thread keep the feeder pushing when the first read fails; the restore names the version as incomplete
// with what the service lacks, not what the stopped pipeline met on its way nor a cause the client cannot know.
TEST_F(RestorerTest, AVersionWhoseBucketsTheServiceNeverStoredFailsAsIncomplete) {
  backUpDisk();
  cloud().script(tolvkit::testing::CloudStandin::exceptionRule(kDataPath, 404, "tolvkit::exception::NotFound",
                                                               "no bucket object 0/1", -1));
  ExtraOpt small;
  small.readThreads = 1;
  small.maxChunksPerJob = 1;
  Delivered delivered(expected_.size());
  Restorer restorer(stream(), tolvkit::Path("/disk.img"), delivered.callback(), {}, &small);
  const std::string message =
      tolvkit::testing::raisedMessage<tolvkit::exception::NotFound>([&] { restorer.restore(); });
  EXPECT_THAT(message, ::testing::HasSubstr(
                           "version of [/disk.img] is incomplete at the service, which does not hold an object of it"));
  EXPECT_THAT(message, ::testing::HasSubstr("no bucket object 0/1"));
  // Why the service lacks it is not the restore's to know.
  EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("never committed")));
  EXPECT_TRUE(delivered.ends().empty());
}

}  // namespace
}  // namespace DedupEngine::API::Restore
