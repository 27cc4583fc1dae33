#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <vector>

#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/reader/composition_read_data.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/records/transfer_info.h>
#include <tolvkit/service_agent/restore_agent.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include "stored_chunk_test_support.h"

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
namespace rd = DedupEngine::reader;
namespace tex = tolvkit::exception;
using reader_test::addressRun;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kBlk = 4096;

ChunkMapRead zeroRun(uint64_t chunk, uint32_t count) { return ChunkMapRead(chunk * kBlk, count, false); }

TEST(CompositionReadDataTest, ReadsMapsUpToHolesAndBudget) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path root(dir.path());
  uint64_t head = 0;
  {
    DedupEngine::CompositionWrite writer(root, 1, 2);
    head = writer.start(0);
    // Chunks [0, 4) data, [4, 6) zero, a hole at [6, 10), [10, 12) data.
    for (const auto& map : {addressRun(0, 100, 4), zeroRun(4, 2), addressRun(10, 300, 2)}) writer.step(map);
    Json::Value attributes(Json::objectValue);
    attributes["path"] = "/f";
    writer._end(true, attributes);
  }
  auto reader = std::make_unique<DedupEngine::CompositionRead>(root, 1, 2, true, false);
  reader->prepare(head);
  rd::CompositionReadData data(std::move(reader));

  struct Case {
    uint64_t off, len;
    uint32_t budget;
    std::vector<ChunkMapRead> maps;
    uint64_t endOffset;
    uint32_t dataSize;
  } cases[] = {
      {0, 64 * kBlk, 1 << 20, {addressRun(0, 100, 4), zeroRun(4, 2)}, 6 * kBlk, 4 * kBlk},
      {kBlk, 4 * kBlk, 1 << 20, {addressRun(1, 101, 3), zeroRun(4, 1)}, 5 * kBlk, 3 * kBlk},
      {0, 64 * kBlk, 8192, {addressRun(0, 100, 2)}, 8192, 8192},
      // From a hole: the next map when it lies in the request, else nothing up to the request end.
      {7 * kBlk, 10 * kBlk, 1 << 20, {addressRun(10, 300, 2)}, 17 * kBlk, 2 * kBlk},
      {7 * kBlk, 2 * kBlk, 1 << 20, {}, 9 * kBlk, 0},
  };
  for (const auto& c : cases) {
    const auto result = data.readUntilHole(c.off, c.len, c.budget);
    EXPECT_EQ(std::vector<ChunkMapRead>(result.maps.begin(), result.maps.end()), c.maps) << c.off << "+" << c.len;
    EXPECT_EQ(result.endOffset, c.endOffset) << c.off << "+" << c.len;
    EXPECT_EQ(result.dataSize, c.dataSize) << c.off << "+" << c.len;
  }
  EXPECT_EQ(messageTail(raisedMessage<tex::InvalidArgument>([&] { data.readUntilHole(0, 0, 10); })),
            "bad parameter len[0], maxDataSize[10]");
}

TEST(CompositionReadDataTest, LastVersionIsFoundThroughTheFileMapAndBoundedByItsSize) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path root(dir.path());
  reader_test::writeLastVersion(root, "/docs/a", {addressRun(0, 7, 3)}, 3 * kBlk);

  rd::ReferCompositionRead last(root, "/docs/a");
  const auto whole = last.readUntilHole(0, 3 * kBlk, 1 << 20);
  EXPECT_EQ(std::vector<ChunkMapRead>(whole.maps.begin(), whole.maps.end()),
            std::vector<ChunkMapRead>{addressRun(0, 7, 3)});
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { last.readUntilHole(kBlk, 2 * kBlk + 1, 1 << 20); })),
            "invalid request offset:  file [/docs/a], req offset [4096], len [8193], _fileSize[12288]");
  EXPECT_EQ(
      messageTail(raisedMessage<tex::Exception>([&] { last.readUntilHole(~uint64_t{0}, 2, 1 << 20); })).substr(0, 22),
      "invalid request offset");
  EXPECT_EQ(messageTail(raisedMessage<tex::FileNotExist>([&] { rd::ReferCompositionRead(root, "/docs/b"); })),
            "file not exist[" + root.posix_str() + "][/docs/b]");
}

const char kBucketDataPath[] = "/umbrixa/restore/v1/stream/bucket_data";

class CompositionFetchTest : public reader_test::RestoreStandinTest {
 protected:
  tolvkit::AuthInfo streamAccount() {
    return account(tolvkit::KorviRestoreAgent::createRestoreStream(account(), true, "uuid", [] { return false; }));
  }
  const std::string key_ = std::string(32, '\x21');
};

TEST_F(CompositionFetchTest, FetchesAddressMapsInOneRequestAndPairsEveryMap) {
  using reader_test::plainChunk;
  const ChunkAddress first(2, 9, 100);
  const std::string zstdChunk = reader_test::zstd(plainChunk(2));
  storeChunk(key_, first.value(), 0, plainChunk(1), 7);
  storeChunk(key_, ChunkAddress(2, 9, 101).value(), 2, zstdChunk, 7);
  storeChunk(key_, ChunkAddress(2, 9, 300).value(), 1, reader_test::lz4(plainChunk(3)), 7);
  const tolvkit::AuthInfo auth = streamAccount();
  cloud().clearLog();

  const std::list<ChunkMapRead> maps = {addressRun(0, 100, 2), zeroRun(2, 3), addressRun(5, 300, 1)};
  const rd::ChunkDataResult result = rd::CompositionReadData::readData(auth, maps, tolvkit::BucketSeqInfo());
  ASSERT_EQ(result.metas.size(), 3u);
  auto meta = result.metas.begin();
  EXPECT_EQ(meta->chunkMap, addressRun(0, 100, 2));
  EXPECT_EQ(rd::toStr(meta->compressInfos), "0, 2, ");
  EXPECT_EQ(meta->dataKeyId, 7u);
  ++meta;
  EXPECT_EQ(meta->chunkMap, zeroRun(2, 3));
  EXPECT_TRUE(meta->compressInfos.empty());
  EXPECT_EQ((++meta)->chunkMap, addressRun(5, 300, 1));
  ASSERT_NE(result.data, nullptr);
  const std::string stored =
      reader_test::encryptChunk(key_, first.value(), plainChunk(1)) +
      reader_test::encryptChunk(key_, ChunkAddress(2, 9, 101).value(), zstdChunk) +
      reader_test::encryptChunk(key_, ChunkAddress(2, 9, 300).value(), reader_test::lz4(plainChunk(3)));
  EXPECT_EQ(std::string(result.data->get(), result.data->len), stored);

  // One request of the two address maps' 20-byte records; the zero map is not asked for.
  const auto sent = cloud().requests(kBucketDataPath);
  ASSERT_EQ(sent.size(), 1u);
  const std::string records = tolvkit::fromBase64(
      tolvkit::fmt::to_json(sent[0]["body"].asString())["chunk_maps"].asString(), tolvkit::Base64Mode::Standard);
  ASSERT_EQ(records.size(), 40u);
  EXPECT_EQ(DedupEngine::ChunkMapRecord(records.data() + 20).parse(), addressRun(5, 300, 1));
}

TEST_F(CompositionFetchTest, ZeroMapsAloneAskNothing) {
  const std::list<ChunkMapRead> maps = {zeroRun(0, 2), zeroRun(4, 1)};
  const rd::ChunkDataResult result = rd::CompositionReadData::readData(account(), maps, tolvkit::BucketSeqInfo());
  EXPECT_EQ(result.metas.size(), 2u);
  EXPECT_EQ(result.data, nullptr);
  EXPECT_TRUE(cloud().log().empty());
  EXPECT_EQ(messageTail(raisedMessage<tex::DedupEngine::DedupException>(
                [&] { rd::CompositionReadData::readData(account(), {}, tolvkit::BucketSeqInfo()); })),
            "no chunkmap provide [acct-1]");
}

TEST_F(CompositionFetchTest, RepliesThatDoNotAnswerTheMapsOneForOneAreRefused) {
  // Replies built by hand, in bytes below 0x80 so they travel as scripted text.
  auto reply = [](const std::vector<ChunkMapRead>& answered, size_t dataBytes) {
    std::string meta;
    for (const auto& map : answered) {
      const DedupEngine::ChunkMapRecord record(map);
      meta.append(reinterpret_cast<const char*>(record.data()), record.size());
      reader_test::put(meta, 7, 8);
      for (uint16_t i = 0; i < map.getMapNum(); ++i) reader_test::put(meta, kBlk, 2);
    }
    std::string body;
    reader_test::put(body, meta.size(), 4);
    return body + meta + std::string(dataBytes, 'd');
  };
  const std::list<ChunkMapRead> maps = {addressRun(0, 1, 1), addressRun(1, 5, 1)};
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {reply({addressRun(0, 1, 1)}, kBlk), "Failed! no data meta anymore, chunkmap[offset:4096, len:4096, type:0]"},
      {reply({addressRun(0, 1, 1), addressRun(1, 6, 1)}, 2 * kBlk),
       "Failed! chunkmap not match, local ckmap[offset:4096, len:4096, type:0], korvi ckmap[offset:4096, len:4096, "
       "type:0]"},
      {reply({addressRun(0, 1, 1), addressRun(1, 5, 1), addressRun(2, 8, 1)}, 2 * kBlk),
       "Failed! counts of data meta does NOT sync with chunkmap[offset:4096, len:4096, type:0], korvi "
       "ckmap[offset:8192, len:4096, type:0]"},
      {reply({addressRun(0, 1, 1), addressRun(1, 5, 1)}, 2 * kBlk + 1),
       "Failed! wantDataSize[8192] < retDataSize[8193], chunkmap[offset:0, len:4096, type:0]"},
  };
  const tolvkit::AuthInfo auth = streamAccount();
  for (const auto& c : cases) {
    Json::Value rule;
    rule["method"] = "POST";
    rule["path"] = kBucketDataPath;
    rule["status"] = 200;
    rule["body"] = c.body;
    cloud().script(rule);
    EXPECT_EQ(messageTail(raisedMessage<tex::DedupEngine::DedupException>(
                  [&] { rd::CompositionReadData::readData(auth, maps, tolvkit::BucketSeqInfo()); })),
              c.message);
  }
}

}  // namespace
