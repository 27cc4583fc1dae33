// Data-key readers on local repositories: unwrapping with the repository's private key
// and its caches, wrapped keys checked against the reference header, single-key reads
// and bucket ranges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/data_key.h>
#include <tolvdedup-engine/repository/data_key_reader.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

// The repository key pair: 4096 bits, so a wrapped data key fills its 512-byte slot.
const std::pair<std::string, std::string>& repositoryKeys() {
  static const auto keys = KorviTolvern::Crypto::GenerateRSAKey(4096);
  return keys;
}

std::string plainKey(uint64_t id) {
  std::string bytes(32, '\0');
  for (size_t j = 0; j < 32; ++j) bytes[j] = static_cast<char>(id * 3 + j);
  return bytes;
}

class DataKeyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(encrypt().posix_str()); }

  tolvkit::Path repo() const { return tolvkit::Path(dir_.path()); }
  tolvkit::Path encrypt() const { return Repository::getRepoEncryptPath(repo()); }

  // Installs keys first..last (wrapped for the repository key) and bucket ranges.
  void install(uint64_t first, uint64_t last,
               const std::vector<std::tuple<uint64_t, uint8_t, uint64_t, uint64_t>>& ranges = {}) {
    std::list<DataKeyInfo> added;
    for (uint64_t id = first; id <= last; ++id) {
      added.emplace_back(id, RSAEncrypt(plainKey(id), repositoryKeys().second, false));
    }
    const tolvkit::Path stage(dir_.file("stage" + std::to_string(first)));
    fs::create_directories(stage.posix_str());
    DataKeyWriter writer(encrypt(), stage);
    writer.addEncryptedKey(added);
    for (const auto& [key, stream, from, end] : ranges) writer.addBucketReference(key, {stream, from, end});
    std::list<FileMoved> moves;
    writer.flush().getFileMoved(encrypt(), stage, moves);
    for (const FileMoved& move : moves) fs::rename(move.src, move.dst);
  }

  std::string keyOf(DataKeyReader& reader, uint64_t id) {
    const DecryptKey* key = reader.getKey(id);
    return std::string(reinterpret_cast<const char*>(key->key()), key->keySize());
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(DataKeyReaderTest, UnwrapsWithThePrivateKeyAndKeepsKeysCached) {
  install(0, 9);
  install(128, 200);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { DataKeyReader(repo(), nullptr); })),
            "invalid parameter: private key should not be null");
  DataKeyReader reader(repo(), std::make_shared<DecryptKey>(repositoryKeys().first));
  EXPECT_EQ(keyOf(reader, 5), plainKey(5));
  EXPECT_EQ(keyOf(reader, 200), plainKey(200));  // maps 1.dky in place of 0.dky
  fs::remove(get_key_path_by_file_id(encrypt(), 0).posix_str());
  EXPECT_EQ(keyOf(reader, 5), plainKey(5));  // a cache hit maps nothing
  EXPECT_THROW(reader.getKey(6), ex::FileNotExist);
  EXPECT_EQ(keyOf(reader, 140), plainKey(140));  // 1.dky is still mapped

  // A slot never written reads as zeros and does not unwrap.
  EXPECT_THROW(reader.getKey(201), ex::DedupEngine::CryptoFail);
  // After 64 other keys the first one has left the cache.
  for (uint64_t id = 130; id < 194; ++id) keyOf(reader, id);
  EXPECT_THROW(reader.getKey(5), ex::FileNotExist);
}

TEST_F(DataKeyReaderTest, WrappedKeysComeCheckedAndCached) {
  install(0, 39);
  EncDataKeyReader reader(repo(), false);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] {
              reader.getEncKeys({7, 9, 7});
            })),
            "data key id duplicate");
  EXPECT_TRUE(reader.getEncKeys({}).empty());
  const std::list<DataKeyInfo> found = reader.getEncKeys({9, 3});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.front().id, 9u);
  EXPECT_EQ(RSADecrypt(found.front().key, repositoryKeys().first, false), plainKey(9));
  EXPECT_EQ(RSADecrypt(found.back().key, repositoryKeys().first, false), plainKey(3));

  // Slot 40 lies beyond the key start index 40.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DataNotExist>([&] { reader.getEncKeys({40}); })),
            "Key id not found[40]");

  // Served from the cached key file from now on.
  const std::string keyFile = readFile((get_key_path_by_file_id(encrypt(), 0)).posix_str());
  fs::remove(get_key_path_by_file_id(encrypt(), 0).posix_str());
  EXPECT_EQ(reader.getEncKeys({20}).front().key, std::string(keyFile.data() + 20 * 512, 512));

  // A key file that does not match its key CRC is refused at once by a local reader.
  std::string damaged = keyFile;
  damaged[5] = static_cast<char>(damaged[5] ^ 1);
  writeFile((get_key_path_by_file_id(encrypt(), 0)).posix_str(), damaged);
  EncDataKeyReader fresh(repo(), false);
  EXPECT_EQ(
      messageTail(raisedMessage<ex::DataCorrupt>([&] { fresh.getEncKeys({1}); })).rfind("invalid datakey CRC[", 0), 0u);
}

TEST_F(DataKeyReaderTest, OneWrappedKeyAndItsBounds) {
  install(0, 3);
  unsigned char out[512];
  getEncryptedDataKey(encrypt(), 2, out);
  EXPECT_EQ(RSADecrypt(std::string(reinterpret_cast<char*>(out), 512), repositoryKeys().first, false), plainKey(2));
  // Slots at or beyond the key start index hold no key: nothing is copied from past the read.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DataNotExist>([&] { getEncryptedDataKey(encrypt(), 4, out); })),
            "Key id not found[4]");
  EXPECT_EQ(
      messageTail(raisedMessage<ex::DedupEngine::DataNotExist>([&] { getEncryptedDataKey(encrypt(), 127, out); })),
      "Key id not found[127]");

  // A reference header with k = 0.
  const tolvkit::Path reference = get_header_path_by_file_id(encrypt(), 0);
  std::string header = readFile(reference.posix_str());
  const std::string original = header;
  header[20] = header[21] = header[22] = header[23] = 0;
  // The header CRC covers bytes 0..59; recompute it so only k is at fault.
  DataKeyHeader rebuilt;
  rebuilt.set(8, header.data() + 8, 12);
  rebuilt.set(24, header.data() + 24, 4);
  header.replace(0, 64, rebuilt.output(), 64);
  writeFile(reference.posix_str(), header);
  EXPECT_EQ(
      messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { getEncryptedDataKey(encrypt(), 0, out); })),
      "start index should not be 0, keyid 0");
  tolvkit::ScopedFd referenceFd(reference, O_RDONLY);
  tolvkit::ScopedFd keyFd(get_key_path_by_file_id(encrypt(), 0), O_RDONLY);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { get_crc_checked_datakey(referenceFd, keyFd, 3, 0); })),
            "start index should not be 0, keyid 3, fileId 0");
  writeFile(reference.posix_str(), original);

  // A key file cut short.
  writeFile((get_key_path_by_file_id(encrypt(), 0)).posix_str(),
            readFile((get_key_path_by_file_id(encrypt(), 0)).posix_str()).substr(0, 1000));
  EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { getEncryptedDataKey(encrypt(), 0, out); })),
            "failed to read datakey data, keyid 0, ret 1000");
}

// A reference header whose CRCs match but whose key start index is past the slots of a
// key file, or past the key file's bytes, is corrupt before anything is allocated for it.
TEST_F(DataKeyReaderTest, KeyStartIndexBeyondTheKeyFile) {
  install(0, 3);
  const tolvkit::Path reference = get_header_path_by_file_id(encrypt(), 0);
  const std::string original = readFile(reference.posix_str());
  for (const uint32_t start : {129u, 0x00800000u, 0xFFFFFFFFu, 100u}) {
    SCOPED_TRACE(start);
    std::string header = original;
    DataKeyHeader rebuilt;
    rebuilt.set(8, header.data() + 8, 12);
    rebuilt.setKeyStartIndex(start);
    rebuilt.set(24, header.data() + 24, 4);
    header.replace(0, 64, rebuilt.output(), 64);
    writeFile(reference.posix_str(), header);
    unsigned char out[512];
    if (start == 100u) {
      // Within the slots, but the key file holds only the trailer's hole up to 65536 minus what a
      // truncation left: cut it so 100 slots are not there.
      writeFile((get_key_path_by_file_id(encrypt(), 0)).posix_str(), std::string(4 * 512, 'k'));
      EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { getEncryptedDataKey(encrypt(), 2, out); })),
                "failed to read datakey data, keyid 2, ret 2048");
    } else {
      EXPECT_NE(messageTail(raisedMessage<ex::DataCorrupt>([&] {
                  getEncryptedDataKey(encrypt(), 2, out);
                })).find("key start index [" + std::to_string(start) + "] beyond the [128] slots"),
                std::string::npos);
    }
    EncDataKeyReader reader(repo(), false);
    EXPECT_THROW(reader.getEncKeys({1}), ex::DataCorrupt);
  }
}

TEST_F(DataKeyReaderTest, BucketRangesOfAKeyFile) {
  install(0, 1, {{0, 0, 100, 105}, {1, 2, 7, 9}});
  const std::list<RangeRecord> records = getRangeRecords(encrypt(), 0, false);
  EXPECT_EQ(records, (std::list<RangeRecord>{RangeRecord(0, 100, 5), RangeRecord(2, 7, 2)}));
  DataKeyRef ref(encrypt());
  const uint64_t stream2 = uint64_t{2} << 40;
  struct Case {
    uint64_t position;
    bool inside;
  };
  for (const Case& c : {Case{100, true}, Case{104, true}, Case{105, false}, Case{99, false}, Case{stream2 + 7, true},
                        Case{stream2 + 8, true}, Case{stream2 + 9, false}, Case{stream2 + 100, false}}) {
    EXPECT_EQ(ref.include(1, c.position), c.inside) << c.position;
  }
  // Loaded once: the reference file may go afterwards.
  fs::remove(get_header_path_by_file_id(encrypt(), 0).posix_str());
  EXPECT_TRUE(ref.include(5, 101));
  EXPECT_THROW(ref.include(128, 101), ex::FileNotExist);
}

}  // namespace
}  // namespace DedupEngine
