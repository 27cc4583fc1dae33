// The cloud stand-in restores what it received: the real write chain backs files up to it (compositions in the data
// updates, buckets in its object store, the stream's wrapped data key in the connection), and the restore service's
// calls give the bytes back through the restore agent, decoded as the restore side decodes them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/testing/object_store_test_support.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>

#include <tolvdedup-engine/testing/back_chain.h>
#include <tolvdedup-engine/testing/back_stage.h>

#include "chunk_repo_test_support.h"

namespace DedupEngine {
namespace {

constexpr uint64_t kBlock = 4096;

// Data blocks that compress and that do not, single zero blocks (stored as data), a run of zero blocks and blocks
// repeated from earlier in the file.
std::string receivedContent(uint32_t seed, size_t blocks) {
  std::mt19937_64 random(seed);
  std::string bytes(blocks * kBlock, '\0');
  for (size_t b = 0; b < blocks; ++b) {
    char* block = bytes.data() + b * kBlock;
    if (b % 6 == 2 || (b >= 40 && b < 48)) continue;
    if (b % 5 == 4 && b >= 10) {
      std::memcpy(block, bytes.data() + (b - 10) * kBlock, kBlock);
      continue;
    }
    for (size_t i = 0; i < kBlock; i += 8) {
      const uint64_t v = (b % 2) ? random() : (random() & 0x0101010101010101ULL);
      std::memcpy(block + i, &v, 8);
    }
  }
  return bytes;
}

class ReceivedRestoreTest : public tolvkit::objstore_test::ObjectStoreTest {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    root_ = tolvkit::Path(dir_.file("repo"));
    ::mkdir(root_.posix_str().c_str(), 0755);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  }

  // A task of its own on the service, and an engine whose data key is wrapped under the repository key pair.
  void startBackup(const std::string& target) {
    if (engine_) {
      engine_->clearWorkingFile();
      engine_.reset();
    }
    auth_ = account();
    tolvkit::KorviBackupAgent::createDedupfile(auth_, "backup", target, "ident", false, 60);
    auth_.dedupToken = tolvkit::KorviBackupAgent::getDedupToken(auth_, target, "ident");
    auth_.flags = 3;
    const std::string& publicPem = repo_test::chunkReaderRepoKeys().second;
    auto key = std::make_unique<CryptoKey>(plainKey_, RSAEncrypt(plainKey_, publicPem, false));
    engine_ = std::make_unique<EngineState>(root_, auth_, std::make_unique<CryptoKeyWrap>(NEW_KEY_ID, 0x5eed,
                                                                                          std::move(key)));
  }

  // Writes the given [from, to) ranges of `content` as one version of `path` (over its last version when
  // `overReference`), ending the file at its size, and commits it.
  void backUp(const std::string& path, const std::string& content, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
              bool overReference) {
    testing::ChainHarness chain(*engine_, auth_, "received-" + std::to_string(::getpid()));
    std::unique_ptr<FileInfo> source;
    if (overReference) source = std::make_unique<FileInfo>(engine_->fileMapRead->get(tolvkit::Path(path)));
    auto file = std::make_shared<const OpenedFile>(tolvkit::Path(path), std::move(source), nullptr, 0, 0, "tgt");
    for (size_t i = 0; i < ranges.size(); ++i) {
      chain.write(file, content, ranges[i].first, ranges[i].second, i + 1 == ranges.size());
    }
    engine_->completeFlush(chain.flush(), false);
    // The worker's checkpoint call: the service commits what the stream sent.
    tolvkit::KorviBackupAgent(auth_).checkpoint({chain.stream().streamId}, 0);
  }

  // The file as the restore service gives it back: blocks, then each data block's payload decrypted with the data
  // keys the service hands out for it and decompressed; blocks not listed read as zeros.
  std::string restore(const std::string& path, uint64_t expectedSize) {
    tolvkit::AuthInfo stream = account();
    stream.dedupToken = tolvkit::KorviRestoreAgent::createRestoreStream(stream, false, "", [] { return false; });
    tolvkit::KorviRestoreAgent agent(stream);
    const auto [fd, size] = agent.open(tolvkit::Path(path));
    EXPECT_EQ(size, expectedSize);
    std::string bytes(size, '\0');
    std::map<uint64_t, std::unique_ptr<DecryptKey>> keys;
    for (const tolvkit::BlockInfo& block : agent.getBlockLocations(fd, 0, size, 10000)) {
      if (block.isZero) continue;
      const uint64_t end = block.offset + block.chunkCount * kBlock;
      const reader::ParsedReadResult read = reader::parseReadStr(agent.read(fd, block.offset, end));
      std::set<uint64_t> wanted;
      for (const ChunkMeta& meta : read.metas) {
        if (!keys.count(meta.dataKeyId)) wanted.insert(meta.dataKeyId);
      }
      if (!wanted.empty()) {
        for (const auto& [id, wrapped] : tolvkit::KorviServiceAgent::getEncryptDataKey(stream, wanted)) {
          keys[id] = std::make_unique<DecryptKey>(RSADecrypt(wrapped, repo_test::chunkReaderRepoKeys().first, false));
        }
      }
      uint64_t used = 0;
      for (const ChunkMeta& meta : read.metas) {
        const uint64_t stored = reader::getSizeAfterDecrypt(meta);
        std::string plain(stored, '\0');
        reader::decryptByChunkMeta(meta, keys.at(meta.dataKeyId).get(), read.data.get() + used, read.dataLen - used,
                           plain.data(), plain.size());
        std::string chunks(uint64_t{meta.chunkMap.getMapNum()} * kBlock, '\0');
        reader::decompressByChunkMeta(meta, plain.data(), static_cast<uint32_t>(plain.size()), chunks.data(),
                                      static_cast<uint32_t>(chunks.size()));
        const uint64_t at = meta.chunkMap.getOffset();
        bytes.replace(at, std::min<uint64_t>(chunks.size(), size - at), chunks, 0,
                      std::min<uint64_t>(chunks.size(), size - at));
        used += stored;
      }
      EXPECT_EQ(used, read.dataLen);
    }
    dataSize_ = agent.getDataSize(fd, 0, size);
    agent.close(fd);
    tolvkit::KorviRestoreAgent::deleteRestoreStream(stream);
    return bytes;
  }

  const std::string plainKey_ = std::string(32, '\x3c');
  tolvkit::Path root_;
  tolvkit::AuthInfo auth_;
  std::unique_ptr<EngineState> engine_;
  std::pair<uint64_t, uint64_t> dataSize_;
};

// A first version with a hole between two written ranges, zero blocks, repeated blocks and a short tail; then a
// second version over it that rewrites a few blocks and leaves the rest to the reference: each restores byte for
// byte, sizes count data and zero blocks, and the service counts its key calls and stream deletions.
TEST_F(ReceivedRestoreTest, BackupsRestoreByteForByteAlsoOverAReferenceVersion) {
  startBackup("tgt-1");
  std::string first = receivedContent(11, 60);
  first.resize(first.size() - 700);
  std::string expected = first;
  std::fill(expected.begin() + 20 * kBlock, expected.begin() + 30 * kBlock, '\0');  // never written
  backUp("/disk.img", first, {{0, 20 * kBlock}, {30 * kBlock, first.size()}}, false);
  EXPECT_TRUE(restore("/disk.img", first.size()) == expected);
  EXPECT_EQ(dataSize_.second, 8 * kBlock);  // the run; single zero blocks are stored as data
  EXPECT_EQ(dataSize_.first + dataSize_.second, 49 * kBlock);  // the whole blocks written; the tail's is partial

  startBackup("tgt-2");
  std::string second = expected;
  const std::string fresh = receivedContent(12, 6);
  second.replace(4 * kBlock, 3 * kBlock, fresh, 0, 3 * kBlock);
  second.replace(24 * kBlock, 3 * kBlock, fresh, 3 * kBlock, 3 * kBlock);
  backUp("/disk.img", second, {{0, second.size()}}, true);
  EXPECT_TRUE(restore("/disk.img", second.size()) == second);

  const Json::Value state = cloud().control("GET", "restore");
  EXPECT_EQ(state["deletions"].asUInt(), 2u);
  EXPECT_EQ(state["private_key_requests"].asUInt(), 0u);
  // Each backup wrapped its own data key, so the second one's chunks carry a new key id; a restore asks for each key
  // once, when a block first needs it.
  std::string keyRequests;
  for (const Json::Value& request : state["data_key_requests"]) {
    keyRequests += "[";
    for (const Json::Value& id : request) keyRequests += id.asString();
    keyRequests += "]";
  }
  EXPECT_EQ(keyRequests, "[1][1][2]");
}

// A chunk whose bucket the object store does not hold fails the read, not a wrong answer.
TEST_F(ReceivedRestoreTest, AReadOfABucketTheStoreLostFails) {
  startBackup("tgt-1");
  const std::string content = receivedContent(13, 8);
  backUp("/lost.img", content, {{0, content.size()}}, false);
  tolvkit::AuthInfo stream = account();
  stream.dedupToken = tolvkit::KorviRestoreAgent::createRestoreStream(stream, false, "", [] { return false; });
  tolvkit::KorviRestoreAgent agent(stream);
  const int fd = agent.open(tolvkit::Path("/lost.img")).first;
  const std::shared_ptr<tolvkit::TransferAgent> store = tolvkit::TransferAgent::factory(account());
  std::vector<std::string> folders = {"acct-1/@data/Pool"};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    for (const tolvkit::FileInfo& entry : store->listDir(tolvkit::Path(folder))) {
      const std::string name = folder + "/" + entry.getRpath().posix_str();
      if (entry.isDirType()) {
        folders.push_back(name);
      } else {
        store->removeFile(tolvkit::Path(name));
      }
    }
  }
  EXPECT_THROW(agent.read(fd, 0, content.size()), tolvkit::exception::Exception);
}

}  // namespace
}  // namespace DedupEngine
