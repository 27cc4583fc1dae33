#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/restore/fuse_data_reader.h>
#include <tolvdedup-engine/testing/stored_chunks.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/testing/raised_message.h>

namespace {

using DedupEngine::testing::StoredRun;

constexpr uint64_t kMountTestChunk = 4096;
constexpr char kMountDataPath[] = "/umbrixa/restore/v1/stream/data";
constexpr char kMountKeyPath[] = "/umbrixa/restore/v1/stream/enc-datakey";
constexpr uint64_t kMountKeyId = 7;

// A run of the file as its plain chunks (each padded to 4096 bytes when read) and their stored kinds.
struct MountRun {
  uint64_t firstChunk;
  uint16_t firstIdx;
  uint16_t repeat;
  std::vector<std::pair<uint8_t, std::string>> unit;  // (kind, plain bytes)
};

class FuseDataReaderTest : public DedupEngine::testing::RestoreStandinTest {
 protected:
  // The key store lives as long as the process: every test reads as accounts of its own.
  static tolvkit::AuthInfo freshAccount() {
    static std::atomic<int> next{0};
    tolvkit::AuthInfo auth = account("rt_mount", 0);
    auth.accountId = "acct-mount-" + std::to_string(++next);
    return auth;
  }

  static void scriptData(const std::string& payload, int times = 1) {
    scriptReply("GET", kMountDataPath, "body_base64", tolvkit::toBase64(payload, tolvkit::Base64Mode::Standard),
                Json::Value(), times);
  }

  static std::string payloadOf(const std::string& dataKey, const std::vector<MountRun>& runs) {
    std::vector<StoredRun> stored;
    for (const MountRun& run : runs) {
      StoredRun s{run.firstChunk, run.firstIdx, run.repeat, kMountKeyId, {}};
      for (const auto& [kind, plain] : run.unit) s.unit.emplace_back(kind, DedupEngine::testing::storedAs(kind, plain));
      stored.push_back(std::move(s));
    }
    return DedupEngine::testing::readPayload(dataKey, stored);
  }

  // The file's bytes over [offset, offset + length): runs repeated, chunks padded with zeros, gaps zero.
  static std::string fileBytes(const std::vector<MountRun>& runs, uint64_t offset, uint64_t length) {
    std::string file(offset + length, '\0');
    for (const MountRun& run : runs) {
      for (uint64_t r = 0; r <= run.repeat; ++r) {
        for (size_t j = 0; j < run.unit.size(); ++j) {
          std::string chunk = run.unit[j].second;
          chunk.resize(kMountTestChunk, '\0');
          const uint64_t at = (run.firstChunk + r * run.unit.size() + j) * kMountTestChunk;
          if (at >= file.size()) continue;
          const uint64_t n = std::min<uint64_t>(kMountTestChunk, file.size() - at);
          file.replace(at, n, chunk, 0, n);
        }
      }
    }
    return file.substr(offset);
  }
};

TEST_F(FuseDataReaderTest, ReadsPlaceEveryChunkAtItsOffsetOrRefuseTheAnswer) {
  using DedupEngine::testing::plainChunk;
  const std::string dataKey(32, 'm');
  const std::vector<MountRun> threeByThree = {{4, 30, 2, {{2, plainChunk(1)}, {1, plainChunk(2)}, {0, plainChunk(3)}}}};
  struct Row {
    const char* name;
    std::vector<MountRun> runs;
    uint64_t offset;
    uint64_t length;
    size_t cut;  // stored bytes taken off the end of the answer
    std::string error;
  };
  const std::vector<Row> rows = {
      {"repeat 2 x map number 3", threeByThree, 4 * kMountTestChunk, 36864, 0, ""},
      {"shorter than the first map", threeByThree, 4 * kMountTestChunk, 100, 0, ""},
      {"runs at their map offsets, gap and tail zero",
       {{4, 40, 0, {{2, plainChunk(4)}}}, {6, 41, 1, {{0, plainChunk(5)}}}},
       4 * kMountTestChunk,
       5 * kMountTestChunk,
       0,
       ""},
      {"a short Zstandard chunk reads as its bytes then zeros",
       {{0, 50, 0, {{2, std::string(100, 'z')}, {1, plainChunk(6)}}}},
       0,
       2 * kMountTestChunk,
       0,
       ""},
      {"no records: all zero", {}, 8 * kMountTestChunk, 300, 0, ""},
      {"misaligned offset", threeByThree, 5 * kMountTestChunk, 4096, 0,
       "Error: fist chunkmap head[16384] is not aligned with offset[20480]"},
      {"compacted chunk", {{0, 60, 0, {{4, ""}}}}, 0, 4096, 0, "The chunk has been compacted."},
      {"answer short of its stored bytes",
       {{0, 70, 0, {{0, plainChunk(7)}}}},
       0,
       4096,
       10,
       "chunk [" + DedupEngine::ChunkAddress(2, 9, 70).str() +
           "] of [4096] bytes runs past the answer's [4086] stored bytes"},
      {"a chunk kept as is that is not whole",
       {{0, 80, 0, {{3, std::string(100, 'a')}}}},
       0,
       4096,
       0,
       "chunk [" + DedupEngine::ChunkAddress(2, 9, 80).str() + "] stored as is holds [100] bytes, not a whole chunk"},
  };
  const tolvkit::AuthInfo auth = freshAccount();
  DedupEngine::API::FuseDataReader reader(auth, "", keys_->first);
  scriptDataKey(kMountKeyId, dataKey);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string payload = payloadOf(dataKey, row.runs);
    payload.resize(payload.size() - row.cut);
    scriptData(payload);
    // Stale bytes in the buffer, and a guard after it that no read may touch.
    std::string buf(row.length + 16, '\x5a');
    std::string error;
    try {
      reader.read(5, row.offset, row.length, buf.data());
    } catch (const tolvkit::exception::Exception& e) {
      error = tolvkit::testing::messageTail(e.what());
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(buf.substr(row.length), std::string(16, '\x5a'));
    if (row.error.empty()) {
      EXPECT_TRUE(buf.substr(0, row.length) == fileBytes(row.runs, row.offset, row.length));
    }
  }
  // One key request served every read of the account.
  EXPECT_EQ(cloud().requests(kMountKeyPath).size(), 1u);
  const Json::Value sent = cloud().requests(kMountDataPath).at(0)["query_params"];
  EXPECT_EQ(sent["fd"][0].asString(), "5");
  EXPECT_EQ(sent["offset"][0].asString(), std::to_string(4 * kMountTestChunk));
  EXPECT_EQ(sent["end_offset"][0].asString(), std::to_string(4 * kMountTestChunk + 36864));
}

TEST_F(FuseDataReaderTest, DataKeysAreStoredPerAccount) {
  using DedupEngine::testing::plainChunk;
  // Two accounts whose services both call their data key 7, with different keys.
  const std::string keyA(32, 'a');
  const std::string keyB(32, 'b');
  const std::vector<MountRun> runs = {{0, 90, 0, {{2, plainChunk(11)}}}};
  DedupEngine::API::FuseDataReader readerA(freshAccount(), "", keys_->first);
  DedupEngine::API::FuseDataReader readerB(freshAccount(), "", keys_->first);
  scriptDataKey(kMountKeyId, keyA);
  scriptDataKey(kMountKeyId, keyB);
  for (auto [reader, key] : {std::pair{&readerA, keyA}, std::pair{&readerA, keyA}, std::pair{&readerB, keyB}}) {
    scriptData(payloadOf(key, runs));
    std::string buf(kMountTestChunk, '\0');
    reader->read(3, 0, kMountTestChunk, buf.data());
    EXPECT_TRUE(buf == plainChunk(11));
  }
  EXPECT_EQ(cloud().requests(kMountKeyPath).size(), 2u);
}

TEST_F(FuseDataReaderTest, ConcurrentReadsShareOneKeyFetch) {
  const std::string dataKey(32, 'c');
  const std::vector<MountRun> runs = {{0, 95, 1, {{2, DedupEngine::testing::plainChunk(12)}}}};
  DedupEngine::API::FuseDataReader reader(freshAccount(), "", keys_->first);
  scriptDataKey(kMountKeyId, dataKey);
  scriptData(payloadOf(dataKey, runs), -1);
  std::vector<std::string> bufs(4, std::string(2 * kMountTestChunk, '\x5a'));
  std::vector<std::thread> threads;
  for (std::string& buf : bufs) threads.emplace_back([&] { reader.read(3, 0, buf.size(), buf.data()); });
  for (std::thread& t : threads) t.join();
  for (const std::string& buf : bufs) EXPECT_TRUE(buf == fileBytes(runs, 0, 2 * kMountTestChunk));
  EXPECT_EQ(cloud().requests(kMountKeyPath).size(), 1u);
}

}  // namespace
