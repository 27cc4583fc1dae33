// Bucket and data-key files read from the object store of the cloud stand-in through the
// remote-file cache: partitioned bucket reads at a sequence id, and the wrapped-key
// reader's retries while a key file and its reference file disagree.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/data_key.h>
#include <tolvdedup-engine/repository/data_key_reader.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/golden_file.h>
#include <tolvkit/testing/remote_file_test_support.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::remote_file_test::readFile;
using tolvkit::remote_file_test::RemoteFileTest;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

std::string wrapped(uint64_t id, char salt = 0) {
  std::string bytes(512, '\0');
  for (size_t j = 0; j < 512; ++j) bytes[j] = static_cast<char>((id * 11 + j * 7 + salt) & 0xFF);
  return bytes;
}

const char kKeyDir[] = "@data/encrypt/data_key/";

class RemoteReadTest : public RemoteFileTest {
 protected:
  // Builds key file 0 holding keys 0..last and returns (reference bytes, key bytes).
  std::pair<std::string, std::string> keyFiles(uint64_t last, char salt = 0) {
    const std::string stage = dir_.file("stage" + std::to_string(++stages_));
    fs::create_directories(stage);
    std::list<DataKeyInfo> keys;
    for (uint64_t id = 0; id <= last; ++id) keys.emplace_back(id, wrapped(id, salt));
    DataKeyWriter writer(tolvkit::Path(dir_.file("nothing-committed")), tolvkit::Path(stage));
    writer.addEncryptedKey(keys);
    writer.flush();
    return {readFile(stage + "/data_key/0.drf"), readFile(stage + "/data_key/0.dky")};
  }

  // Each new version of a repository file is a new object "<name>.<sequence id>".
  void publish(const std::pair<std::string, std::string>& files, int seq) {
    put(std::string(kKeyDir) + "0.drf." + std::to_string(seq), files.first);
    put(std::string(kKeyDir) + "0.dky." + std::to_string(seq), files.second);
  }

  tolvkit::Path repo() const { return tolvkit::Path(cacheBase()); }

  int stages_ = 0;
};

TEST_F(RemoteReadTest, BucketReadInPartitionsAtItsSequenceId) {
  put("Pool/0/5.buk.3", testing::readModuleGolden("repository", "bucket_plain.bin"));
  initCache(true);
  const BucketFileRead reader(repo().join("Pool"), 0, 5, true, 3);
  EXPECT_EQ(reader.getChunkCount(), 3u);
  std::string chunk(100, '\0');
  reader.read(2, 4000, chunk.data(), 96);
  const std::string golden = testing::readModuleGolden("repository", "bucket_plain.bin");
  EXPECT_EQ(chunk.substr(0, 96), golden.substr(4096 + 2 * 4096 + 4000, 96));
  EXPECT_NO_THROW(reader.checkParity());
}

TEST_F(RemoteReadTest, AKeyBeyondTheHeaderIsRetriedFiveTimes) {
  publish(keyFiles(39), 1);
  initCache(true);
  EncDataKeyReader reader(repo(), true);
  EXPECT_EQ(reader.getEncKeys({39}).front().key, wrapped(39));
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { reader.getEncKeys({40}); })),
            "Error: retry reach Max[5], requested key id[40] index[40] >= headerKeyStartIdx[40]");
  EXPECT_EQ(pauses(), (std::vector<double>{10, 11, 12, 14}));
  EXPECT_NE(logText().find("retry[3] to updated header&key file [0], requested key id [40]"), std::string::npos);
}

TEST_F(RemoteReadTest, ANewerKeyFileIsPickedUpOnRetry) {
  publish(keyFiles(39), 1);
  initCache(true);
  EncDataKeyReader reader(repo(), true);
  EXPECT_EQ(reader.getEncKeys({1}).front().key, wrapped(1));
  const auto newer = keyFiles(40);
  clock_.setSleepHook([&](uint64_t) {
    publish(newer, 2);
    clock_.setSleepHook({});
  });
  EXPECT_EQ(reader.getEncKeys({40}).front().key, wrapped(40));
  EXPECT_EQ(pauses(), (std::vector<double>{10}));
}

TEST_F(RemoteReadTest, ADamagedKeyFileIsFetchedAgainThenRefused) {
  auto files = keyFiles(3);
  const std::string good = files.second;
  files.second[100] = static_cast<char>(files.second[100] ^ 1);
  publish(files, 1);
  initCache(true);
  EncDataKeyReader reader(repo(), true);
  EXPECT_EQ(
      messageTail(raisedMessage<ex::DataCorrupt>([&] { reader.getEncKeys({1}); })).rfind("invalid datakey CRC[", 0),
      0u);
  EXPECT_EQ(pauses(), (std::vector<double>{10, 11, 12, 14}));
  EXPECT_NE(logText().find("Error: retry reach Max[5], DataCorrupt key id [1]"), std::string::npos);
  // Every attempt fetched the pair afresh rather than re-reading the copy that failed.
  EXPECT_EQ(gets("%40data/encrypt/data_key/0.dky.1").size(), 5u);  // as sent, percent-encoded

  // Repaired while the reader waits: the next attempt succeeds.
  clock_.clearSleeps();
  int seen = 0;
  clock_.setSleepHook([&](uint64_t) {
    if (++seen == 2) put(std::string(kKeyDir) + "0.dky.2", good);
  });
  EXPECT_EQ(reader.getEncKeys({2}).front().key, wrapped(2));
  EXPECT_EQ(pauses(), (std::vector<double>{10, 11}));
  clock_.setSleepHook({});
}

}  // namespace
}  // namespace DedupEngine
