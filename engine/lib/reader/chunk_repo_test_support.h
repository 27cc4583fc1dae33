// A repository whose bucket files and file records a test writes itself: bucket chunks stored as the repository's
// configuration asks (compressed with libzstd, encrypted independently of the engine's decoding), and records of
// chosen chunk maps.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/reader/chunk_reader.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/data_key.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>

#include "stored_chunk_test_support.h"

namespace DedupEngine::repo_test {

inline constexpr uint8_t kPool = 3;

// The message without its source prefix, when exactly E is raised.
template <class E, class F>
std::string raisedTail(F&& f) {
  return tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<E>(std::forward<F>(f)));
}
inline constexpr uint64_t kRepoDataKeyId = 0;

// Generating a 4096-bit pair is slow: one for the program.
inline const std::pair<std::string, std::string>& chunkReaderRepoKeys() {
  static const auto keys = KorviTolvern::Crypto::GenerateRSAKey(4096);
  return keys;
}

inline std::string dataKeyBytes() { return std::string(32, '\x5a'); }

struct RepoKind {
  const char* name;
  CompressAlgorithm compress;
  EncryptAlgorithm encrypt;
};

// A repository whose buckets this fixture writes: each chunk stored as the repository's configuration asks.
class ChunkRepo {
 public:
  explicit ChunkRepo(const RepoKind& kind) : kind_(kind), root_(dir_.file("repo")) {
    ::mkdir(root_.posix_str().c_str(), 0755);
    createRepository(root_, kind.compress, kind.encrypt);
    std::filesystem::create_directories(Repository::getPoolPath(root_).posix_str());
    if (encrypted()) installDataKey();
  }

  bool encrypted() const { return kind_.encrypt == EncryptAlgorithm::Encrypted; }
  bool compressed() const { return kind_.compress != CompressAlgorithm::None; }
  const tolvkit::Path& root() const { return root_; }
  std::shared_ptr<DecryptKey> privateKey() const { return std::make_shared<DecryptKey>(chunkReaderRepoKeys().first); }
  std::unique_ptr<ChunkReader> reader() const {
    return std::make_unique<ChunkReader>(root_, encrypted() ? privateKey() : nullptr);
  }

  // Chunk i of the bucket holds plainChunk(seed + i); returns the plain bytes of the whole bucket.
  std::string writeBucket(uint64_t bucket, int seed, uint16_t chunks) {
    uint32_t mode = BUCKET_MODE_REQUIRED;
    if (compressed()) mode |= BUCKET_MODE_COMPRESS;
    if (encrypted()) mode |= BUCKET_MODE_ENCRYPT;
    BucketFileWrite writer(Repository::getPoolPath(root_), kPool, bucket, mode,
                           encrypted() ? kRepoDataKeyId : NO_DATA_KEY_ID);
    std::string plain;
    for (uint16_t i = 0; i < chunks; ++i) {
      const std::string chunk = ::reader_test::plainChunk(seed + i);
      plain += chunk;
      // Every third chunk stays as is even in a compressing bucket.
      const bool squeeze = compressed() && i % 3 != 2;
      std::string stored = squeeze ? ::reader_test::zstd(chunk) : chunk;
      if (encrypted()) {
        stored = ::reader_test::encryptChunk(dataKeyBytes(), ChunkAddress(kPool, bucket, i).value(), stored);
      }
      std::unique_ptr<char[]> bytes(new char[stored.size()]);
      std::memcpy(bytes.get(), stored.data(), stored.size());
      writer.writeBuf(squeeze ? CompressType::ZSTD : CompressType::Uncompressed,
                      Chunk(std::move(bytes), stored.size()));
    }
    writer.flush();
    return plain;
  }

  struct Record {
    std::string path;
    std::vector<ChunkMapRead> maps;
    uint64_t size;
    bool finished = true;  // else the record stays suspended, as a backup cut short leaves it
  };
  // Records files made of chosen maps, in one composition session of stream 4; each row's block count is 3.
  void record(const std::vector<Record>& records) const {
    std::vector<uint64_t> heads;
    {
      CompositionWrite writer(Repository::getCompPath(root_), 4, 8);
      for (const Record& r : records) {
        heads.push_back(writer.start(0));
        for (const ChunkMapRead& map : r.maps) writer.step(map);
        if (!r.finished) {
          writer.suspend();
          continue;
        }
        Json::Value attributes(Json::objectValue);
        attributes["path"] = r.path;
        writer._end(true, attributes);
      }
    }
    FileMapWrite rows(getFileMapPath(Repository::getRepoPath(root_)), false);
    for (size_t i = 0; i < records.size(); ++i) {
      rows.insert(tolvkit::Path(records[i].path), 1, {}, records[i].size, 4, 8, heads[i], tolvkit::TransferInfo{},
                  tolvkit::Path(""), 3);
    }
  }

  tolvkit::Path bucketPath(uint64_t bucket) const {
    return getBucketFilePath(Repository::getPoolPath(root_), kPool, bucket);
  }

 private:
  void installDataKey() {
    const tolvkit::Path encrypt = Repository::getRepoEncryptPath(root_);
    const tolvkit::Path stage(dir_.file("key-stage"));
    std::filesystem::create_directories(encrypt.posix_str());
    std::filesystem::create_directories(stage.posix_str());
    DataKeyWriter writer(encrypt, stage);
    writer.addEncryptedKey(
        {DataKeyInfo(kRepoDataKeyId, RSAEncrypt(dataKeyBytes(), chunkReaderRepoKeys().second, false))});
    std::list<FileMoved> moves;
    writer.flush().getFileMoved(encrypt, stage, moves);
    for (const FileMoved& move : moves) std::filesystem::rename(move.src, move.dst);
  }

  RepoKind kind_;
  tolvkit::testing::TempDir dir_;
  tolvkit::Path root_;
};

}  // namespace DedupEngine::repo_test
