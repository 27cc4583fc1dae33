#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <vector>

#include <tolvdedup-engine/reader/composition_read_data.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/records/transfer_info.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
namespace rd = DedupEngine::reader;
namespace tex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kBlk = 4096;

ChunkMapRead addressRun(uint64_t chunk, uint16_t idx, uint16_t count) {
  return ChunkMapRead(chunk * kBlk, ChunkAddress(2, 9, idx), count, 0, false);
}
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
  const tolvkit::Path repo = DedupEngine::Repository::getRepoPath(root);
  tolvkit::mkdirRecursive(root, repo.relative(root));
  tolvkit::mkdirRecursive(root, DedupEngine::Repository::getCompPath(root).relative(root));
  uint64_t head = 0;
  {
    DedupEngine::CompositionWrite writer(DedupEngine::Repository::getCompPath(root), 4, 8);
    head = writer.start(0);
    writer.step(addressRun(0, 7, 3));
    Json::Value attributes(Json::objectValue);
    attributes["path"] = "/docs/a";
    writer._end(true, attributes);
  }
  const tolvkit::Path fileMap = DedupEngine::getFileMapPath(repo);
  DedupEngine::FileMapWrite::createTable(fileMap);
  {
    DedupEngine::FileMapWrite rows(fileMap, false);
    rows.insert("/docs/a", 1, {}, 3 * kBlk, 4, 8, head, tolvkit::TransferInfo{}, "", 3);
  }

  rd::ReferCompositionRead last(root, "/docs/a");
  const auto whole = last.readUntilHole(0, 3 * kBlk, 1 << 20);
  EXPECT_EQ(std::vector<ChunkMapRead>(whole.maps.begin(), whole.maps.end()),
            std::vector<ChunkMapRead>{addressRun(0, 7, 3)});
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { last.readUntilHole(kBlk, 2 * kBlk + 1, 1 << 20); })),
            "invalid request offset:  file [/docs/a], req offset [4096], len [8193], _fileSize[12288]");
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { last.readUntilHole(~uint64_t{0}, 2, 1 << 20); }))
                .substr(0, 22),
            "invalid request offset");
  EXPECT_EQ(messageTail(raisedMessage<tex::FileNotExist>([&] { rd::ReferCompositionRead(root, "/docs/b"); })),
            "file not exist[" + root.posix_str() + "][/docs/b]");
}

}  // namespace
