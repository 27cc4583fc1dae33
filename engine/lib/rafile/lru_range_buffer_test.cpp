#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <tolvdedup-engine/rafile/lru_range_buffer.h>
#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/rafile/read_buffer.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DedupEngine::DataRangeList;
using DedupEngine::DataSrcType;
using DedupEngine::SEGDATA_SIZE;

constexpr uint64_t kInnerSegments = DedupEngine::RANGE_BUFFER_SIZE / SEGDATA_SIZE;

char imageByte(uint64_t offset) { return static_cast<char>((offset * 7 + offset / 4096) & 0xFF); }

// The image's final file: the offsets in the order they arrive and the bytes of the first
// segment and of those from `keepFrom` on; refuses the first `busy` writes.
struct FinalFile : DedupEngine::ImageSink {
  std::vector<uint64_t> offsets;
  std::map<uint64_t, std::string> kept;
  uint64_t keepFrom = UINT64_MAX;
  int busy = 0;
  void write(uint64_t offset, const char* data, size_t length) override {
    if (busy > 0) {
      --busy;
      TOLV_THROW(tolvkit::exception::DedupEngine::WriteBufferFull, "write buffer full");
    }
    offsets.push_back(offset);
    if (offset == 0 || offset >= keepFrom) kept[offset] = std::string(data, length);
  }
};

class LRURangeBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("engine.log"), "", "", 10, Logger::THREAD_SAFE), 0);
    readBuffer_ = std::make_shared<DedupEngine::ReadBuffer>(
        tolvkit::Path(dir_.path()), "disk.img", 2, 0, [this](uint64_t offset, char* buf, size_t length) {
          ++engineReads_;
          for (size_t i = 0; i < length; ++i) buf[i] = imageByte(offset + i);
          return std::pair<size_t, DataRangeList>(length, {{offset, length, DataSrcType::LastVersion}});
        });
    placeholder_ = std::make_shared<DedupEngine::ReadBufferPlaceHolder>(readBuffer_);
  }
  void TearDown() override { Logger::Destroy(); }

  static std::string segmentOf(char c) { return std::string(SEGDATA_SIZE, c); }

  tolvkit::testing::TempDir dir_;
  int engineReads_ = 0;
  std::shared_ptr<DedupEngine::ReadBuffer> readBuffer_;
  std::shared_ptr<DedupEngine::ReadBufferPlaceHolder> placeholder_;
};

TEST_F(LRURangeBufferTest, PlaceholderReadsWithinOneSegment) {
  std::string out(SEGDATA_SIZE, '\0');
  auto [count, list] = placeholder_->read(8192, out.data(), SEGDATA_SIZE);
  EXPECT_EQ(count, SEGDATA_SIZE);
  EXPECT_EQ(out[0], imageByte(8192));
  EXPECT_EQ(list, (DataRangeList{{8192, SEGDATA_SIZE, DataSrcType::LastVersion}}));
  auto [part, partList] = placeholder_->read(8200, out.data(), 10);
  EXPECT_EQ(partList, (DataRangeList{{8200, 10, DataSrcType::ReadCache}}));
  EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { placeholder_->read(4095, out.data(), 2); })),
            "off [4095] len[2] > leftAlignedOff[0] + SEGDATA_SIZE[4096]");

  DedupEngine::ReadBufferPlaceHolder sourceless(std::make_shared<DedupEngine::ReadBuffer>(
      tolvkit::Path(dir_.path()), "empty.img", 1, 0, DedupEngine::DataSource()));
  EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::DataCorrupt>(
                [&] { sourceless.read(100, out.data(), 8); })),
            "off [100] len[8] ret [0] leftAlignedOff[0]");
}

// Fills the inner buffer, spills two segments, brings one back, rewrites it and spills
// everything at the checkpoint: slots are reused, reads of spilled bytes say so, and the
// final file gets every segment once, in order, with its latest bytes. One test, as filling
// the inner buffer (128 MiB) is what costs.
TEST_F(LRURangeBufferTest, SpillRestoreAndDump) {
  DedupEngine::LRURangeBuffer buffer(placeholder_, tolvkit::Path(dir_.path()));
  DedupEngine::RangeBuffer& inner = buffer.inner();
  for (uint64_t i = 0; i < kInnerSegments; ++i) inner.write(i * SEGDATA_SIZE, segmentOf('a').data(), SEGDATA_SIZE);
  EXPECT_EQ(buffer.getSpillEnd(), 0U);
  const uint64_t beyond = kInnerSegments * SEGDATA_SIZE;
  inner.write(beyond, segmentOf('b').data(), SEGDATA_SIZE);  // segment 0 spills to slot 0
  inner.write(beyond + SEGDATA_SIZE, "c", 1);                // segment 4096 spills to slot 4096
  EXPECT_EQ(buffer.getSpillEnd(), 2 * SEGDATA_SIZE);

  char out[20];
  auto [count, list] = inner.read(10, out, 20);
  EXPECT_EQ(count, 20U);
  EXPECT_EQ(std::string(out, 20), std::string(20, 'a'));
  EXPECT_EQ(list, (DataRangeList{{10, 20, DataSrcType::LRUBuffer}}));

  // A slot changed on disk fails the next read of its segment.
  const std::string spillPath = buffer.getSpillPath().posix_str();
  std::string spillBytes = tolvkit::testing::readFile(spillPath);
  ASSERT_EQ(spillBytes.size(), 2 * SEGDATA_SIZE);
  spillBytes[SEGDATA_SIZE + 7] ^= 1;
  tolvkit::testing::writeFile(spillPath, spillBytes);
  const std::string message = tolvkit::testing::messageTail(
      tolvkit::testing::raisedMessage<tolvkit::exception::DataCorrupt>([&] { inner.read(SEGDATA_SIZE, out, 4); }));
  EXPECT_EQ(message.rfind("crc32 check failed _crc[", 0), 0U) << message;
  spillBytes[SEGDATA_SIZE + 7] ^= 1;
  tolvkit::testing::writeFile(spillPath, spillBytes);

  inner.write(100, "rewritten", 9);  // segment 0 comes back (segment 8192 spills)
  EXPECT_EQ(buffer.getSpillEnd(), 3 * SEGDATA_SIZE);
  inner.read(95, out, 20);
  EXPECT_EQ(std::string(out, 20), "aaaaarewrittenaaaaaa");

  struct stat st {};
  ASSERT_EQ(::stat(buffer.getSpillPath().posix_str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(dir_.file("@write_buff").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  FinalFile file;
  file.busy = 2;
  file.keepFrom = beyond;
  const int readsBefore = engineReads_;
  buffer.dump(&file, readBuffer_.get());
  // One slot per distinct segment: segment 0 went back to slot 0.
  EXPECT_EQ(buffer.getSpillEnd(), (kInnerSegments + 2) * SEGDATA_SIZE);
  EXPECT_EQ(std::filesystem::file_size(buffer.getSpillPath().posix_str()), buffer.getSpillEnd());
  ASSERT_EQ(file.offsets.size(), kInnerSegments + 2);
  for (size_t i = 0; i < file.offsets.size(); ++i) ASSERT_EQ(file.offsets[i], i * SEGDATA_SIZE);
  EXPECT_EQ(file.kept[0].substr(95, 20), "aaaaarewrittenaaaaaa");
  EXPECT_EQ(file.kept[beyond], segmentOf('b'));
  const std::string& last = file.kept[beyond + SEGDATA_SIZE];
  EXPECT_EQ(last[0], 'c');  // completed from the image for the rest
  EXPECT_EQ(last[1], imageByte(beyond + SEGDATA_SIZE + 1));
  EXPECT_EQ(engineReads_, readsBefore + 1);

  // The read cache follows what went to the final file where it holds the block.
  std::string cached(SEGDATA_SIZE, '\0');
  auto [n, ranges] = readBuffer_->read(beyond + SEGDATA_SIZE, cached.data(), SEGDATA_SIZE);
  EXPECT_EQ(cached, last);
  EXPECT_EQ(ranges, (DataRangeList{{beyond + SEGDATA_SIZE, SEGDATA_SIZE, DataSrcType::ReadCache}}));

  EXPECT_THROW(buffer.dump(nullptr, readBuffer_.get()), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(buffer.dump(&file, nullptr), tolvkit::exception::InvalidArgument);

  std::string gonePath;
  {
    DedupEngine::LRURangeBuffer gone(placeholder_, tolvkit::Path(dir_.path()));
    gonePath = gone.getSpillPath().posix_str();
    EXPECT_NE(gonePath, buffer.getSpillPath().posix_str());
  }
  EXPECT_FALSE(std::filesystem::exists(gonePath));
  EXPECT_TRUE(std::filesystem::exists(buffer.getSpillPath().posix_str()));
}

}  // namespace
