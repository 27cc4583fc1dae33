// The whole write chain of streams run end to end, with this harness playing the worker
// session: ordered file jobs in, each stage run in chain order until its queue is empty, a
// checkpoint flushing stage after stage, the stages' files of all streams collected and
// committed at once. Streams compress and encrypt, upload to the cloud stand-in's store (or to
// a real one-node Swift it points at) and keep the service informed; every file is then rebuilt
// from its committed composition and its buckets fetched back from the store.
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <random>

#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/testing/object_store_test_support.h>
#include <tolvkit/testing/swift_node.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/worker/module_properties.h>

#include <tolvdedup-engine/testing/back_chain.h>
#include <tolvdedup-engine/testing/back_stage.h>
#include <tolvdedup-engine/testing/small_memory_limit.h>

namespace DedupEngine {
namespace {

// Blocks of fresh random data, zero blocks and blocks repeated from earlier in the file.
std::string fileContent(uint32_t seed, size_t blocks) {
  std::mt19937_64 random(seed);
  std::string bytes(blocks * 4096, '\0');
  for (size_t b = 0; b < blocks; ++b) {
    char* block = bytes.data() + b * 4096;
    if (b % 7 == 3) continue;  // zero
    if (b % 5 == 4 && b >= 8) {
      std::memcpy(block, bytes.data() + (b - 8) * 4096, 4096);
      continue;
    }
    // Half the blocks compress well, half do not.
    for (size_t i = 0; i < 4096; i += 8) {
      const uint64_t v = (b % 2) ? random() : (random() & 0x0101010101010101ULL);
      std::memcpy(block + i, &v, 8);
    }
  }
  return bytes;
}

// Where the buckets go: the stand-in's object store, or a real one-node Swift whose URL and
// tempauth token the stand-in hands out in place of its own.
enum class Store { Standin, RealSwift };

class BackChainTest : public tolvkit::objstore_test::ObjectStoreTest, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    if (GetParam() == Store::RealSwift) {
      const std::string missing = tolvkit::testing::SwiftNode::missing();
      // scripts/install-deps.sh installs it: a set-up machine has it.
      ASSERT_EQ(missing, "") << "OpenStack Swift is not installed; run scripts/install-deps.sh";
      swift_ = std::make_unique<tolvkit::testing::SwiftNode>();
      Json::Value settings;
      settings["storage_token_override"]["storage_url"] = swift_->storageUrl();
      settings["storage_token_override"]["token"] = swift_->token();
      settings["storage_token_override"]["container"] = swift_->container();
      cloud().configure(settings);
    }
    root_ = tolvkit::Path(dir_.file("repo"));
    ::mkdir(root_.posix_str().c_str(), 0755);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    auth_ = streamAccount("tgt-a");
    engine_ = std::make_unique<EngineState>(root_, auth_, testing::testKeyWrap('q'), testing::smallMemoryLimit());
  }

  // Each stream is a task of its own on the service, with its own token.
  tolvkit::AuthInfo streamAccount(const std::string& target) {
    tolvkit::AuthInfo auth = account();
    tolvkit::KorviBackupAgent::createDedupfile(auth, "backup", target, "ident", false, 60);
    auth.dedupToken = tolvkit::KorviBackupAgent::getDedupToken(auth, target, "ident");
    auth.flags = 3;
    return auth;
  }

  void commit(std::list<FileMoved> moves) { engine_->completeFlush(std::move(moves), false); }

  // The file as its committed composition and the buckets in the object store give it back.
  std::string rebuild(const std::string& path, const std::map<uint8_t, uint64_t>& sequences) {
    const FileInfo row = engine_->fileMapRead->get(tolvkit::Path(path));
    std::string bytes(row.size, '\0');
    CompositionRead reader(engine_->repository.getCompPath(), row.streamId, row.sessionId, false, true);
    reader.prepare(row.offset);
    for (ChunkMapRead map = reader.readMap(); map.getLength() != 0; map = reader.readMap()) {
      if (map.isZeroMap()) continue;
      for (uint32_t j = 0; j < map.getLength(); ++j) {
        const uint64_t offset = map.getOffset() + uint64_t{j} * 4096;
        const ChunkAddress address(map.getAddress().value() + j % map.getMapNum());
        const std::string chunk = readChunk(address, sequences.at(address.getPoolID()));
        bytes.replace(offset, std::min<uint64_t>(4096, row.size - offset), chunk, 0,
                      std::min<uint64_t>(4096, row.size - offset));
      }
    }
    return bytes;
  }

  std::string readChunk(ChunkAddress address, uint64_t sequence) {
    const tolvkit::Path pool(dir_.file("fetched"));
    std::filesystem::create_directories(pool.posix_str());
    const tolvkit::Path local = getBucketFilePath(pool, address.getPoolID(), address.getBucketID());
    if (!local.exists()) {
      const tolvkit::Path writePool = engine_->repository.getPoolWritePath();
      const std::string name =
          "acct-1/@data/Pool/" +
          getBucketFilePath(writePool, address.getPoolID(), address.getBucketID()).relative(writePool).posix_str() +
          "." + std::to_string(sequence);
      tolvkit::TransferAgent::factory(account())->recvFile(
          tolvkit::Path(name), prepareBucketFilePath(pool, address.getPoolID(), address.getBucketID()));
    }
    BucketFileRead bucket(pool, address.getPoolID(), address.getBucketID(), false);
    auto [stored, sizes] = bucket.read(address.getChunkIdx(), 1, false);
    const auto [type, length] = sizes.front();
    unsigned char iv[16] = {};
    getInitialVector(address, iv);
    std::string plain(length, '\0');
    aes256CtrDecrypt(stored.get(), length, engine_->cryptoKey->key(), iv, plain.data());
    if (type == CompressType::Uncompressed) return plain;
    std::string chunk(4096, '\0');
    EXPECT_EQ(ZSTD_decompress(chunk.data(), chunk.size(), plain.data(), plain.size()), 4096u);
    return chunk;
  }

  // The bucket objects the store holds, whichever store it is.
  size_t storedBuckets() {
    const std::shared_ptr<tolvkit::TransferAgent> agent = tolvkit::TransferAgent::factory(account());
    size_t count = 0;
    std::vector<std::string> folders = {"acct-1/@data/Pool"};
    while (!folders.empty()) {
      const std::string folder = folders.back();
      folders.pop_back();
      for (const tolvkit::FileInfo& entry : agent->listDir(tolvkit::Path(folder))) {
        if (entry.isDirType()) {
          folders.push_back(folder + "/" + entry.getRpath().posix_str());
        } else {
          ++count;
        }
      }
    }
    return count;
  }

  std::unique_ptr<tolvkit::testing::SwiftNode> swift_;  // first: stopped after the engine lets go
  tolvkit::Path root_;
  tolvkit::AuthInfo auth_;
  std::unique_ptr<EngineState> engine_;
};

// Two streams of one session, each a task of its own, run side by side through three
// checkpoints that commit both at once; a file of each spans a checkpoint. A later stream
// backing the same bytes up with the committed versions as sources makes no bucket.
TEST_P(BackChainTest, TwoStreamsThroughThreeCheckpointsRebuildEveryFileAndUnchangedFilesStoreNothing) {
  std::map<uint8_t, uint64_t> sequences;
  std::map<std::string, std::string> files = {{"/a1", fileContent(1, 40)},
                                              {"/a2", fileContent(2, 70)},
                                              {"/b1", fileContent(3, 45)},
                                              {"/b2", fileContent(4, 20)}};
  files["/a2"].resize(files["/a2"].size() - 1000);  // a tail shorter than a block
  const auto opened = [](const std::string& path) { return testing::openedFile(path); };
  const auto checkpoint = [this](testing::ChainHarness& a, testing::ChainHarness& b) {
    std::list<FileMoved> moves = a.flush();
    moves.splice(moves.end(), b.flush());
    commit(std::move(moves));
  };
  {
    const tolvkit::AuthInfo otherTask = streamAccount("tgt-b");
    testing::ChainHarness a(*engine_, auth_, "chain-a-" + std::to_string(::getpid()));
    testing::ChainHarness b(*engine_, otherTask, "chain-b-" + std::to_string(::getpid()));
    ASSERT_NE(a.stream().streamId, b.stream().streamId);
    sequences[a.stream().streamId] = a.stream().sequenceId;
    sequences[b.stream().streamId] = b.stream().sequenceId;
    const auto a2 = opened("/a2");
    const auto b1 = opened("/b1");
    a.write(opened("/a1"), files["/a1"], 0, files["/a1"].size(), true);
    b.write(b1, files["/b1"], 0, 20 * 4096, false);
    checkpoint(a, b);
    a.write(a2, files["/a2"], 0, 32 * 4096, false);
    b.write(b1, files["/b1"], 20 * 4096, files["/b1"].size(), true);
    checkpoint(a, b);
    a.write(a2, files["/a2"], 32 * 4096, files["/a2"].size(), true);
    b.write(opened("/b2"), files["/b2"], 0, files["/b2"].size(), true);
    checkpoint(a, b);
    // The worker's checkpoint call: the service commits what each task's stream sent.
    tolvkit::KorviBackupAgent(auth_).checkpoint({a.stream().streamId}, 0);
    tolvkit::KorviBackupAgent(otherTask).checkpoint({b.stream().streamId}, 0);
  }
  for (const auto& [path, content] : files) EXPECT_TRUE(rebuild(path, sequences) == content) << path;
  EXPECT_NE(engine_->fileMapRead->get(tolvkit::Path("/a1")).streamId,
            engine_->fileMapRead->get(tolvkit::Path("/b1")).streamId);
  const size_t buckets = storedBuckets();
  EXPECT_GT(buckets, 0u);

  // The next backup, a task of its own, sources files of both streams.
  engine_->clearWorkingFile();
  engine_.reset();
  const tolvkit::AuthInfo next = streamAccount("tgt-c");
  engine_ = std::make_unique<EngineState>(root_, next, testing::testKeyWrap('q'), testing::smallMemoryLimit());
  {
    testing::ChainHarness c(*engine_, next, "chain-c-" + std::to_string(::getpid()));
    sequences[c.stream().streamId] = c.stream().sequenceId;
    const uint64_t firstBucket = c.stream().availBukID;
    for (const std::string path : {"/a1", "/b1"}) {
      const FileInfo previous = engine_->fileMapRead->get(tolvkit::Path(path));
      auto again = std::make_shared<const OpenedFile>(tolvkit::Path(path), std::make_unique<FileInfo>(previous),
                                                      nullptr, 0, 0, "tgt-c");
      c.write(again, files[path], 0, files[path].size(), true);
    }
    commit(c.flush());
    EXPECT_EQ(c.stream().availBukID, firstBucket);
  }
  EXPECT_EQ(storedBuckets(), buckets);
  EXPECT_TRUE(rebuild("/a1", sequences) == files["/a1"]);
  EXPECT_TRUE(rebuild("/b1", sequences) == files["/b1"]);
}

INSTANTIATE_TEST_SUITE_P(Stores, BackChainTest, ::testing::Values(Store::Standin, Store::RealSwift),
                         [](const ::testing::TestParamInfo<Store>& store) {
                           return store.param == Store::Standin ? "Standin" : "RealSwift";
                         });

}  // namespace
}  // namespace DedupEngine
