// The cloud stand-in restores what it received: the real write chain backs files up to it (compositions in the data
// updates, buckets in its object store, the stream's wrapped data key in the connection), and the restore service's
// calls give the bytes back through the restore agent, decoded as the restore side decodes them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include <tolvkit/fmt/base64.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/testing/object_store_test_support.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>

#include <tolvdedup-engine/testing/received_backup.h>

#include "chunk_repo_test_support.h"

namespace DedupEngine {
namespace {

constexpr uint64_t kBlock = testing::kReceivedBlock;
using testing::receivedContent;

class ReceivedRestoreTest : public tolvkit::objstore_test::ObjectStoreTest {
 protected:
  void backUp(const std::string& target, const std::string& path, const std::string& content,
              const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool overReference) {
    if (!backups_) {
      backups_ =
          std::make_unique<testing::ReceivedBackups>(dir_.path(), account(), repo_test::chunkReaderRepoKeys().second);
    }
    backups_->backUp(target, path, content, ranges, overReference);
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
      const std::string payload = agent.read(fd, block.offset, end);
      const reader::ParsedReadResult read = reader::parseReadStr(payload);
      // Bucket data for the same chunk maps slices the same uploaded buckets: the same payload.
      std::string records;
      for (const ChunkMeta& meta : read.metas) {
        const ChunkMapRecord record(meta.chunkMap);
        records.append(reinterpret_cast<const char*>(record.data()), ChunkMapRecord::SIZE);
      }
      EXPECT_TRUE(agent.readBucketData(tolvkit::toBase64(records, tolvkit::Base64Mode::Standard),
                                       tolvkit::BucketSeqInfo()) == payload);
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

  std::unique_ptr<testing::ReceivedBackups> backups_;
  std::pair<uint64_t, uint64_t> dataSize_;
};

// A first version with a hole between two written ranges, zero blocks, repeated blocks and a short tail; then a
// second version over it that rewrites a few blocks and leaves the rest to the reference: each restores byte for
// byte, sizes count data and zero blocks, and the service counts its key calls and stream deletions.
TEST_F(ReceivedRestoreTest, BackupsRestoreByteForByteAlsoOverAReferenceVersion) {
  std::string first = receivedContent(11, 60);
  first.resize(first.size() - 700);
  std::string expected = first;
  std::fill(expected.begin() + 20 * kBlock, expected.begin() + 30 * kBlock, '\0');  // never written
  backUp("tgt-1", "/disk.img", first, {{0, 20 * kBlock}, {30 * kBlock, first.size()}}, false);
  EXPECT_TRUE(restore("/disk.img", first.size()) == expected);
  EXPECT_EQ(dataSize_.second, 8 * kBlock);                     // the run; single zero blocks are stored as data
  EXPECT_EQ(dataSize_.first + dataSize_.second, 49 * kBlock);  // the whole blocks written; the tail's is partial

  std::string second = expected;
  const std::string fresh = receivedContent(12, 6);
  second.replace(4 * kBlock, 3 * kBlock, fresh, 0, 3 * kBlock);
  second.replace(24 * kBlock, 3 * kBlock, fresh, 3 * kBlock, 3 * kBlock);
  backUp("tgt-2", "/disk.img", second, {{0, second.size()}}, true);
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
  const std::string content = receivedContent(13, 8);
  backUp("tgt-1", "/lost.img", content, {{0, content.size()}}, false);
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
