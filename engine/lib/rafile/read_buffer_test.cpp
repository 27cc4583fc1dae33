/*
 * Checks the read buffer against an in-memory image whose source records each request, so a test
 * can tell a cache hit (no new request) from a load. The fixture opens buffers on one temporary
 * folder under one name, which lets a later buffer use an earlier one's saved cache as its
 * reference version. Expected bytes are computed from the offset, and the returned range lists
 * show whether the cache or the source answered.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <tolvdedup-engine/rafile/read_buffer.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using DedupEngine::DataRangeList;
using DedupEngine::DataSrcType;
using DedupEngine::ReadBuffer;

constexpr uint64_t kBlock = 131072;
constexpr size_t kUnit = 4096;

// An image behind the engine, as the read buffer's source sees it; reads are recorded.
struct EngineImage {
  std::vector<std::pair<uint64_t, size_t>> reads;
  size_t deliver = SIZE_MAX;  // at most this many bytes per call
  // Added to each byte, so changing it makes freshly loaded bytes differ from those cached before.
  char salt = 0;

  // The offset times 31 repeats every 256 bytes, which alone would make all 4096-byte units equal;
  // the unit number sets neighbours apart. Byte 0 is 0 and byte 4096 is 1 when the salt is 0.
  char byteAt(uint64_t offset) const { return static_cast<char>((offset * 31 + offset / 4096 + salt) & 0xFF); }
  std::string bytes(uint64_t offset, size_t length) const {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) out[i] = byteAt(offset + i);
    return out;
  }

  DedupEngine::DataSource source() {
    return [this](uint64_t offset, char* buf, size_t length) {
      // Records the length asked for, not the length delivered.
      reads.emplace_back(offset, length);
      const size_t count = std::min(length, deliver);
      for (size_t i = 0; i < count; ++i) buf[i] = byteAt(offset + i);
      return std::pair<size_t, DataRangeList>(count, {{offset, count, DataSrcType::BackupComposition}});
    };
  }
};

// The source handed to a buffer captures the address of image_, so buffers must not be used after
// the fixture is gone. Changes to image_ take effect in buffers that are already open.
class ReadBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("engine.log"), "", "", 10, Logger::THREAD_SAFE), 0);
  }
  void TearDown() override { Logger::Destroy(); }

  std::unique_ptr<ReadBuffer> open(uint64_t version, uint64_t refVersion) {
    return std::make_unique<ReadBuffer>(tolvkit::Path(dir_.path()), "disk_3.img", version, refVersion, image_.source());
  }
  static std::pair<std::string, DataRangeList> readUnit(ReadBuffer& buffer, uint64_t off) {
    std::string out(kUnit, '\0');
    auto [count, list] = buffer.read(off, out.data(), kUnit);
    // Cut to the reported count, so a short answer cannot pass for a full unit.
    out.resize(count);
    return {out, list};
  }

  tolvkit::testing::TempDir dir_;
  EngineImage image_;
};

// The first read is at 4096, yet the source is asked for offset 0: the load begins at the start of
// the block and spans eight blocks of 131072 bytes.
TEST_F(ReadBufferTest, MissLoadsOneMebibyteThenHits) {
  auto buffer = open(3, 0);
  auto [first, firstList] = readUnit(*buffer, 4096);
  EXPECT_EQ(image_.reads, (std::vector<std::pair<uint64_t, size_t>>{{0, 1048576}}));
  EXPECT_EQ(first, image_.bytes(4096, kUnit));
  EXPECT_EQ(firstList, (DataRangeList{{4096, kUnit, DataSrcType::BackupComposition}}));

  // One offset lies in the block first asked for, the other in the last of the eight loaded
  // blocks; both must hit.
  for (uint64_t off : {uint64_t{8192}, 7 * kBlock + 4096}) {
    auto [bytes, list] = readUnit(*buffer, off);
    EXPECT_EQ(bytes, image_.bytes(off, kUnit));
    EXPECT_EQ(list, (DataRangeList{{off, kUnit, DataSrcType::ReadCache}}));
  }
  EXPECT_EQ(image_.reads.size(), 1U);
  // The first byte after the loaded span, so this misses and starts a second load exactly there.
  readUnit(*buffer, 8 * kBlock);
  EXPECT_EQ(image_.reads.back(), (std::pair<uint64_t, size_t>{8 * kBlock, 1048576}));

  // The cache is the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("@read_cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(dir_.file("@read_cache/disk_3.img.data.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(ReadBufferTest, ShortDeliveryIsZeroPaddedAndCachedAsFar) {
  // 300000 is two whole blocks (262144 bytes) plus 37856 bytes of the third.
  image_.deliver = 300000;
  auto buffer = open(3, 0);
  EXPECT_EQ(readUnit(*buffer, 0).first, image_.bytes(0, kUnit));

  // Blocks 0 and 1 whole, block 2 up to byte 300000 and zeros after it.
  image_.reads.clear();
  const uint64_t across = 299008;  // the unit holding byte 300000
  auto [bytes, list] = readUnit(*buffer, across);
  // 300000 - 299008 leaves 992 image bytes in this unit; the other 3104 are the padding stored
  // with the block.
  EXPECT_EQ(bytes, image_.bytes(across, 992) + std::string(kUnit - 992, '\0'));
  EXPECT_EQ(list, (DataRangeList{{across, kUnit, DataSrcType::ReadCache}}));
  EXPECT_EQ(readUnit(*buffer, kBlock + 4096).first, image_.bytes(kBlock + 4096, kUnit));
  EXPECT_TRUE(image_.reads.empty());
  readUnit(*buffer, 3 * kBlock);  // never stored
  EXPECT_EQ(image_.reads, (std::vector<std::pair<uint64_t, size_t>>{{3 * kBlock, 1048576}}));

  // A load's own answer is padded too, and names only what was delivered.
  image_.deliver = 1000;
  // Far from the blocks loaded above, so the answer comes from a load and not from the cache.
  auto [tail, tailList] = readUnit(*buffer, 20 * kBlock);
  EXPECT_EQ(tail, image_.bytes(20 * kBlock, 1000) + std::string(kUnit - 1000, '\0'));
  EXPECT_EQ(tailList, (DataRangeList{{20 * kBlock, 1000, DataSrcType::BackupComposition}}));
}

// Version 5 caches and changes a block, then version 6 opens with 5 as its reference and must see
// the same data without asking the source.
TEST_F(ReadBufferTest, UpdatesFollowTheImageAcrossVersions) {
  {
    auto first = open(5, 0);
    readUnit(*first, 0);  // blocks 0 to 7 cached
    first->update(2 * kBlock, std::string(kUnit, 'c').data(), kUnit);
    // Saves the cache before this buffer goes, for the next one to open as its reference.
    first->checkpoint();
  }
  image_.salt = 1;  // the engine would now deliver other bytes: hits show they come from the cache
  image_.reads.clear();
  auto buffer = open(6, 5);
  // Block 2 exists only under version 5, so this hit is served by the reference and carries the
  // update made there.
  EXPECT_EQ(readUnit(*buffer, 2 * kBlock).first, std::string(kUnit, 'c'));

  // Copy on write of a reference block.
  buffer->update(kBlock + 8192, std::string(kUnit, 'w').data(), kUnit);
  EXPECT_EQ(readUnit(*buffer, kBlock + 8192).first, std::string(kUnit, 'w'));
  // Back to the salt used when the blocks were loaded, since the next line expects the bytes
  // cached then.
  image_.salt = 0;
  // Another unit of the block just patched: the copy must have kept the reference's bytes around
  // the written unit.
  EXPECT_EQ(readUnit(*buffer, kBlock).first, image_.bytes(kBlock, kUnit));
  EXPECT_TRUE(image_.reads.empty());

  // A block nobody cached stays uncached.
  buffer->update(20 * kBlock, std::string(kUnit, 'n').data(), kUnit);
  // The update above had no cached block to change, so the read loads the image's own bytes and
  // not the 'n's.
  EXPECT_EQ(readUnit(*buffer, 20 * kBlock).first, image_.bytes(20 * kBlock, kUnit));
  EXPECT_EQ(image_.reads.size(), 1U);
}

TEST_F(ReadBufferTest, RefusesOtherUnitsBeforeTouchingTheCache) {
  auto buffer = open(1, 0);
  // Two units long, so the update with length 8192 below has that much memory behind it.
  std::string out(8192, '\0');
  using tolvkit::testing::messageTail;
  using tolvkit::testing::raisedMessage;
  EXPECT_EQ(
      messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { buffer->read(4095, out.data(), kUnit); })),
      "offset: 4095 is not 4k-aligned");
  EXPECT_EQ(
      messageTail(raisedMessage<tolvkit::exception::InvalidArgument>([&] { buffer->update(0, out.data(), 8192); })),
      "size[8192] should be 4096");
  EXPECT_TRUE(image_.reads.empty());

  // An empty DataSource: a miss then has nowhere to load from and reports zero bytes.
  ReadBuffer sourceless(tolvkit::Path(dir_.path()), "other.img", 1, 0, {});
  auto [count, list] = sourceless.read(0, out.data(), kUnit);
  EXPECT_EQ(count, 0U);
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(ReadBuffer(tolvkit::Path("relative"), "x.img", 1, 0, {}), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(ReadBuffer(tolvkit::Path(dir_.path()), "", 1, 0, {}), tolvkit::exception::InvalidArgument);
}

}  // namespace
