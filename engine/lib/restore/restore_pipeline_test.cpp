#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/restore/korvi_reader.h>
#include <tolvdedup-engine/restore/restore_pipeline.h>
#include <tolvdedup-engine/testing/stored_chunks.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/testing/raised_message.h>

#include "restore_nodes.h"

namespace {

namespace rs = DedupEngine::API::Restore;
using DedupEngine::testing::StoredRun;
using tolvkit::BlockInfo;

constexpr uint64_t kPipeChunk = 4096;
constexpr char kBlocksPath[] = "/umbrixa/restore/v1/stream/blocks";
constexpr char kDataPath[] = "/umbrixa/restore/v1/stream/data";
constexpr char kDataKeyPath[] = "/umbrixa/restore/v1/stream/enc-datakey";
constexpr uint64_t kDataKeyId = 7;
const std::string kDataKey(32, 'k');

// A run of the file: chunks of `seeds` stored as `kind`, repeated `repeat` more times.
struct PlainRun {
  uint64_t firstChunk;
  uint16_t firstIdx;
  uint16_t repeat;
  uint8_t kind;
  std::vector<int> seeds;
};

struct Piece {
  uint64_t offset;
  uint64_t length;
  uint8_t type;
  bool operator==(const Piece&) const = default;
  bool operator<(const Piece& o) const { return std::tie(offset, length, type) < std::tie(o.offset, o.length, o.type); }
};

struct Row {
  const char* name;
  uint64_t start;
  uint64_t length;
  std::vector<BlockInfo> blocks;  // the service's reply to the first block request
  std::vector<PlainRun> runs;
  std::vector<std::pair<uint64_t, uint64_t>> jobs;  // the data requests, in chunks
  std::vector<Piece> pieces;                        // without the end record
  size_t blockRequests;
  size_t keyRequests;
  std::string error;  // message tail; empty for a restore that completes
  rs::ExtraOpt opt = {};
};

BlockInfo dataBlock(uint64_t chunk, uint64_t count) { return BlockInfo{false, chunk * kPipeChunk, count}; }
BlockInfo zeroBlock(uint64_t chunk, uint64_t count) { return BlockInfo{true, chunk * kPipeChunk, count}; }

std::vector<Piece> chunkPieces(uint64_t firstChunk, uint64_t count, uint8_t type) {
  std::vector<Piece> pieces;
  for (uint64_t i = 0; i < count; ++i) pieces.push_back({(firstChunk + i) * kPipeChunk, kPipeChunk, type});
  return pieces;
}

std::vector<BlockInfo> zeroBlocks(uint64_t count) {
  std::vector<BlockInfo> blocks;
  for (uint64_t i = 0; i < count; ++i) blocks.push_back(zeroBlock(i, 1));
  return blocks;
}

class RestorePipelineTest : public DedupEngine::testing::RestoreStandinTest {
 protected:
  static tolvkit::AuthInfo streamAccount() { return account("rt_pipeline", 0); }

  // The service of one row: its block reply, one payload per job (the runs that begin in the job's range), the
  // data key wrapped under the account's key pair.
  static void scriptService(const Row& row) {
    Json::Value blocksQuery;
    blocksQuery["offset"] = std::to_string(row.start);
    Json::Value blocks(Json::arrayValue);
    for (const BlockInfo& b : row.blocks) {
      Json::Value block;
      block["is_zero"] = b.isZero;
      block["offset"] = Json::UInt64(b.offset);
      block["chunk_count"] = Json::UInt64(b.chunkCount);
      blocks.append(block);
    }
    scriptReply("GET", kBlocksPath, "json", blocks, blocksQuery);
    for (const auto& [first, last] : row.jobs) {
      std::vector<StoredRun> runs;
      for (const PlainRun& run : row.runs) {
        if (run.firstChunk < first || run.firstChunk >= last) continue;
        StoredRun s{run.firstChunk, run.firstIdx, run.repeat, kDataKeyId, {}};
        for (int seed : run.seeds) {
          s.unit.emplace_back(run.kind,
                              DedupEngine::testing::storedAs(run.kind, DedupEngine::testing::plainChunk(seed)));
        }
        runs.push_back(std::move(s));
      }
      Json::Value dataQuery;
      dataQuery["offset"] = std::to_string(first * kPipeChunk);
      dataQuery["end_offset"] = std::to_string(last * kPipeChunk);
      scriptReply("GET", kDataPath, "body_base64",
                  tolvkit::toBase64(DedupEngine::testing::readPayload(kDataKey, runs), tolvkit::Base64Mode::Standard),
                  dataQuery);
    }
    scriptDataKey(kDataKeyId, kDataKey, -1);
  }

  // The file's plain bytes over [0, end): runs repeated, everything else zero.
  static std::string expectedImage(const Row& row, uint64_t end) {
    std::string image(end, '\0');
    for (const PlainRun& run : row.runs) {
      for (uint64_t r = 0; r <= run.repeat; ++r) {
        for (size_t i = 0; i < run.seeds.size(); ++i) {
          const uint64_t at = (run.firstChunk + r * run.seeds.size() + i) * kPipeChunk;
          if (at >= end) continue;
          image.replace(at, std::min(kPipeChunk, end - at), DedupEngine::testing::plainChunk(run.seeds[i]), 0,
                        std::min(kPipeChunk, end - at));
        }
      }
    }
    return image;
  }
};

TEST_F(RestorePipelineTest, JobsPiecesAndErrorsFollowTheBlocksAndChunkMaps) {
  const uint64_t nearTop = std::numeric_limits<uint64_t>::max() - 10;
  const std::vector<Row> rows = {
      {"length 0: only the end record", 4096, 0, {}, {}, {}, {}, 0, 0, ""},
      {"no blocks for a non-empty range", 0, 2 * kPipeChunk, {}, {}, {}, {}, 1, 0, ""},
      {"1500 data chunks: jobs of 1024 and 476",
       0,
       1500 * kPipeChunk,
       {dataBlock(0, 1000), dataBlock(1000, 500)},
       {{0, 100, 999, 2, {1}}, {1000, 101, 23, 0, {2}}, {1024, 102, 475, 1, {3}}},
       {{0, 1024}, {1024, 1500}},
       chunkPieces(0, 1500, rs::ReadResult::kData),
       1,
       1,
       ""},
      {"3001 zero blocks: jobs of 3000 and 1",
       0,
       3001 * kPipeChunk,
       zeroBlocks(3001),
       {},
       {{0, 3000}, {3000, 3001}},
       chunkPieces(0, 3001, rs::ReadResult::kZero),
       1,
       0,
       ""},
      {"a repeated entry delivers one block at each offset",
       0,
       3 * kPipeChunk,
       {dataBlock(0, 3)},
       {{0, 7, 2, 1, {5}}},
       {{0, 3}},
       chunkPieces(0, 3, rs::ReadResult::kData),
       1,
       1,
       ""},
      {"blocks clipped to the range",
       2 * kPipeChunk + 100,
       2 * kPipeChunk - 100 + 50,
       {dataBlock(2, 2), zeroBlock(4, 1)},
       {{2, 20, 0, 2, {8, 9}}},
       {{2, 5}},
       {{2 * kPipeChunk + 100, 2 * kPipeChunk - 100, rs::ReadResult::kData},
        {4 * kPipeChunk, 50, rs::ReadResult::kZero}},
       1,
       1,
       ""},
      {"a range ending before the last repetition",
       0,
       2 * kPipeChunk,
       {dataBlock(0, 3)},
       {{0, 7, 2, 0, {5}}},
       {{0, 3}},
       {},
       1,
       1,
       "Impossible, chunkmap range exceed block info: startOffset[8192], endOffset[8192], current chumkMap "
       "offset[0], repeatIdx[2]"},
      {"a range past the largest offset, refused before any request",
       nearTop,
       2 * kPipeChunk,
       {},
       {},
       {},
       {},
       0,
       0,
       "restore range offset[18446744073709551605] len[8192] exceeds the largest offset"},
      {"a zero job limit, refused before any request",
       0,
       kPipeChunk,
       {dataBlock(0, 1)},
       {},
       {},
       {},
       0,
       0,
       "restore options need counts of at least 1: threads[4,2,2,2] maxChunksPerJob[0] maxBlocksPerJob[3000] "
       "maxBlocksPerRequest[10000]",
       {30, 4, 2, 2, 2, 0, 3000, 10000, false}},
      {"a block reply that does not move forward",
       2 * kPipeChunk,
       kPipeChunk,
       {dataBlock(0, 1)},
       {},
       {},
       {},
       1,
       0,
       "impossible, blocks end at [4096], not after offset [8192]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cloud().clearScript();
    cloud().clearLog();
    scriptService(row);

    std::mutex mutex;
    std::vector<rs::ReadResult> results;
    const uint64_t end = row.start + row.length;
    std::string image(row.error.empty() ? end : 0, '\0');
    auto callback = [&](const rs::ReadResult& r) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(r);
      if (r.type == rs::ReadResult::kData) image.replace(r.offset, r.length, r.data, r.length);
    };
    std::unique_ptr<DedupEngine::KorviReader> main = std::make_unique<DedupEngine::KorviFileReader>(streamAccount(), 5);
    auto factory = [](int fd) -> std::unique_ptr<DedupEngine::KorviReader> {
      return std::make_unique<DedupEngine::KorviFileReader>(streamAccount(), fd);
    };
    std::string error;
    try {
      rs::privateRestore(streamAccount(), std::make_unique<DedupEngine::DecryptKey>(keys_->first), main, row.start,
                         row.length, callback, {}, factory, row.opt);
    } catch (const tolvkit::exception::Exception& e) {
      error = tolvkit::testing::messageTail(e.what());
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(cloud().requests(kBlocksPath).size(), row.blockRequests);
    EXPECT_EQ(cloud().requests(kDataKeyPath).size(), row.keyRequests);
    std::vector<std::pair<uint64_t, uint64_t>> jobs;
    for (const Json::Value& r : cloud().requests(kDataPath)) {
      jobs.emplace_back(std::stoull(r["query_params"]["offset"][0].asString()) / kPipeChunk,
                        std::stoull(r["query_params"]["end_offset"][0].asString()) / kPipeChunk);
    }
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs, row.jobs);
    if (!row.error.empty()) continue;

    ASSERT_FALSE(results.empty());
    const rs::ReadResult last = results.back();
    EXPECT_EQ(std::make_tuple(last.type, last.offset, last.length, last.deliveredUpTo, last.data),
              std::make_tuple(rs::ReadResult::kEnd, end, uint64_t{0}, end, static_cast<const char*>(nullptr)));
    results.pop_back();
    std::vector<Piece> pieces;
    for (const rs::ReadResult& r : results) {
      pieces.push_back({r.offset, r.length, r.type});
      EXPECT_EQ(r.data == nullptr, r.type == rs::ReadResult::kZero);
      EXPECT_LE(r.deliveredUpTo, r.offset);
    }
    std::sort(pieces.begin(), pieces.end());
    EXPECT_EQ(pieces, row.pieces);
    EXPECT_TRUE(image.substr(row.start) == expectedImage(row, end).substr(row.start));
  }
}

TEST(RestoreSlideWindowTest, JobsPopInAnyOrderButPushInAscendingOrder) {
  rs::SlideWindow window;
  EXPECT_EQ(window.deliveredUpTo(), 0u);
  window.push({0, 100});
  window.push({100, 50});
  EXPECT_EQ(window.deliveredUpTo(), 0u);
  window.pop({100, 50});
  EXPECT_EQ(window.deliveredUpTo(), 0u);
  window.pop({0, 100});
  EXPECT_EQ(window.deliveredUpTo(), 150u);

  using tolvkit::exception::Exception;
  using tolvkit::testing::messageTail;
  using tolvkit::testing::raisedMessage;
  EXPECT_EQ(messageTail(raisedMessage<Exception>([&] {
              window.push({149, 1});
            })),
            "impossible, offset [149] (len [1]) should not smaller than offset[150]");
  window.push({200, 10});
  EXPECT_EQ(messageTail(raisedMessage<Exception>([&] {
              window.pop({200, 11});
            })),
            "impossible, offset [200] (len [11]) not match previous registered len [10]");
  EXPECT_EQ(messageTail(raisedMessage<Exception>([&] {
              window.pop({300, 1});
            })),
            "impossible, offset [300] (len [1]) not found");
}

}  // namespace
