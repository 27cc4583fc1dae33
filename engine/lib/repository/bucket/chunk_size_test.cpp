/*
 * Checks the chunk size table in both directions and the position arithmetic built on it. Nine
 * fixed entries are packed by SizeStore and compared with stored golden bytes; the same bytes,
 * placed behind a 64-byte header in a temporary file, go through parseChunkSize; and the lengths
 * expected from that feed ChunkSizeKeeper. Because the golden bytes stand between writer and
 * reader, a mistake made alike in both cannot cancel out.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/chunk_size.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::ChunkSizeKeeper;
using DedupEngine::CompressType;
using DedupEngine::SizeStore;

namespace {

struct Entry {
  CompressType type;
  uint16_t size;
};

// The entries of the golden table "size_table.bin".
const std::vector<Entry> kEntries = {
    {CompressType::ZSTD, 100},
    {CompressType::Uncompressed, 4096},
    {CompressType::ZSTD, 4095},
    {CompressType::Compacted, 0},
    {CompressType::ZSTD, 1},
    {CompressType::ZSTD, 2048},
    {CompressType::Uncompressed, 4096},
    {CompressType::ZSTD, 3000},
    {CompressType::ZSTD, 7},
};

// Copies just the bytes in use, not the whole buffer: 9 entries are 135 bits, so 17 bytes. The
// store must be of a kind that has a table.
std::string tableOf(const SizeStore& store) {
  return std::string(reinterpret_cast<const char*>(store._chunkData()),
                     DedupEngine::chunkSizeTableBytes(store.count()));
}

TEST(SizeStoreTest, PackedTableMatchesIndependentlyWrittenBytes) {
  SizeStore store("bucket");
  for (const auto& e : kEntries) store.add(e.type, e.size);
  EXPECT_EQ(store.count(), 9);
  EXPECT_EQ(tableOf(store), DedupEngine::testing::readModuleGolden("repository", "size_table.bin"));
}

TEST(SizeStoreTest, EightEntriesFillFifteenBytes) {
  SizeStore store("collection");
  for (int i = 0; i < 8; ++i) store.add(CompressType::ZSTD, 0x7FF);
  // 8 x 15 = 120 bits fill 15 bytes without padding, so the bit pattern of positions repeats every
  // eight entries.
  EXPECT_EQ(DedupEngine::chunkSizeTableBytes(8), 15u);
  store.add(CompressType::ZSTD, 0xABC);
  // Entry 8 starts again at bit 0 of byte 15: 010 1010 1011 1100 then a zero bit.
  EXPECT_EQ(store._chunkData()[15], 0x55);
  EXPECT_EQ(store._chunkData()[16], 0x78);
}

TEST(SizeStoreTest, Refusals) {
  SizeStore store("bucket");
  EXPECT_NO_THROW(store.add(CompressType::Uncompressed, 4096));  // stored as 0
  EXPECT_THROW(store.add(CompressType::ZSTD, 4096), ex::InvalidArgument);
  // The type field has three bits, so 8 is the first value that does not fit.
  EXPECT_THROW(store.add(static_cast<CompressType>(8), 1), ex::InvalidArgument);
  SizeStore other("extent");
  EXPECT_EQ(other._chunkData(), nullptr);
  EXPECT_THROW(other.add(CompressType::ZSTD, 1), dex::DedupException);

  SizeStore full("bucket");
  // Fills the table to its limit of 8192 entries; the next one would start at byte 8192 x 15 / 8 =
  // 15360, the number in the message.
  for (uint32_t i = 0; i < DedupEngine::MAX_BUCKET_CHUNKS; ++i) full.add(CompressType::ZSTD, 4095);
  try {
    full.add(CompressType::ZSTD, 1);
    FAIL() << "not thrown";
  } catch (const dex::DedupException& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid workflow[15360]"), std::string::npos);
  }
}

// A bucket file image: 64 header bytes, then the table.
std::string bucketFile(const tolvkit::testing::TempDir& dir, const std::string& table) {
  const std::string path = dir.file("7.buk");
  // The stream is a temporary, so it is closed and its data written out at the end of this
  // statement, before a caller opens the path.
  std::ofstream(path, std::ios::binary) << std::string(64, 'h') << table;
  return path;
}

TEST(ParseChunkSizeTest, ReadsTheGoldenTable) {
  tolvkit::testing::TempDir dir;
  const std::string table = DedupEngine::testing::readModuleGolden("repository", "size_table.bin");
  tolvkit::ScopedFd file(bucketFile(dir, table), O_RDONLY);
  const uint32_t crc = crc32(0, table.data(), table.size());
  const auto sizes = DedupEngine::parseChunkSize(file, 9, crc);
  EXPECT_EQ(sizes, (std::vector<uint16_t>{100, 4096, 4095, 0, 1, 2048, 4096, 3000, 7}));
  // Parsing leaves the file position just behind the table, not at the end of some larger read.
  EXPECT_EQ(file.lseek(0, SEEK_CUR), 64 + 17);
}

TEST(ParseChunkSizeTest, Refusals) {
  tolvkit::testing::TempDir dir;
  const std::string table = DedupEngine::testing::readModuleGolden("repository", "size_table.bin");
  tolvkit::ScopedFd file(bucketFile(dir, table), O_RDONLY);
  const uint32_t crc = crc32(0, table.data(), table.size());
  // The descriptor is shared by the calls below; parseChunkSize seeks to the table itself, so an
  // earlier call does not disturb a later one.
  EXPECT_THROW(DedupEngine::parseChunkSize(file, 0, crc), ex::InvalidArgument);
  EXPECT_THROW(DedupEngine::parseChunkSize(file, 8193, crc), ex::InvalidArgument);
  EXPECT_THROW(DedupEngine::parseChunkSize(file, 10, crc), ex::DataCorrupt);  // 19 bytes wanted, 17 there
  try {
    DedupEngine::parseChunkSize(file, 9, crc ^ 1);
    FAIL() << "not thrown";
  } catch (const ex::DataCorrupt& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid bucket size[" + dir.file("7.buk") + "] content"), std::string::npos);
  }
  // One chunk: a 2-byte table; an LZ4 entry is refused.
  SizeStore lz4("bucket");
  // The store accepts LZ4 and the CRC matches, so the refusal comes from decoding the entry.
  lz4.add(CompressType::LZ4, 10);
  const std::string small = tableOf(lz4);
  ASSERT_EQ(small.size(), 2u);
  // bucketFile uses one fixed name, so a second directory keeps this image from overwriting the
  // first.
  tolvkit::testing::TempDir other;
  tolvkit::ScopedFd lz4File(bucketFile(other, small), O_RDONLY);
  EXPECT_THROW(DedupEngine::parseChunkSize(lz4File, 1, crc32(0, small.data(), small.size())), dex::DedupException);
}

TEST(ChunkSizeKeeperTest, PositionsFromStoredLengths) {
  // Lengths as parseChunkSize returns them for the golden entries.
  const std::vector<uint16_t> sizes = {100, 4096, 4095, 0, 1, 2048, 4096, 3000, 7};
  const ChunkSizeKeeper keeper(sizes, CompressType::ZSTD);
  EXPECT_EQ(keeper.chunkCount(), 9);
  EXPECT_EQ(keeper.getChunkSize(1), 4096u);
  EXPECT_EQ(keeper.getChunkSize(3), 0u);

  const auto pos = keeper.getChunkPos(1, 2, false);
  EXPECT_EQ(pos.start, 100u);
  EXPECT_EQ(pos.length, 4096u + 4095u);
  ASSERT_EQ(pos.chunks.size(), 2u);
  EXPECT_EQ(pos.chunks[0], std::make_pair(CompressType::Uncompressed, uint16_t{4096}));
  EXPECT_EQ(pos.chunks[1], std::make_pair(CompressType::ZSTD, uint16_t{4095}));

  EXPECT_THROW(keeper.getChunkPos(2, 3, false), dex::DedupException);  // crosses the compacted chunk
  // A compacted chunk takes no space: it starts at 8291, where chunk 2 ends, and carries the
  // bucket's type with size 0.
  const auto compacted = keeper.getChunkPos(3, 1, true);
  EXPECT_EQ(compacted.start, 100u + 4096 + 4095);
  EXPECT_EQ(compacted.chunks[0], std::make_pair(CompressType::ZSTD, uint16_t{0}));

  // Index 9 is one past the last chunk. With a count of 0 it is valid and gives the total length,
  // 17443, as its start.
  const auto empty = keeper.getChunkPos(9, 0, false);
  EXPECT_EQ(empty.start, 100u + 4096 + 4095 + 1 + 2048 + 4096 + 3000 + 7);
  EXPECT_EQ(empty.length, 0u);
  // Chunk 8 exists but 8 + 2 = 10 passes the 9 chunks, so the whole range is refused rather than
  // shortened.
  EXPECT_THROW(keeper.getChunkPos(8, 2, false), ex::InvalidArgument);
}

}  // namespace
