// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
// Bucket data files byte for byte against the golden fixtures of bucket_golden.py, the
// parity check, the limits of writer and reader, paths, listing and chunk IVs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/checksum/file_checksum.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/stream_set.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

constexpr uint64_t KEY_ID = 0x0102030405060708ULL;

std::string golden(const std::string& name) { return testing::readModuleGolden("repository", name); }

// Chunk i of bucket_golden.py.
std::string pattern(unsigned index, size_t length) {
  // The term j >> 8 breaks the 256-byte period of j * 13: in chunk 0, byte 0 is 0 and byte 256 is
  // 1. A read shifted by 256 bytes therefore does not match by accident.
  std::string bytes(length, '\0');
  for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<char>((index * 37 + j * 13 + (j >> 8)) & 0xFF);
  return bytes;
}

Chunk chunkOf(const std::string& bytes) {
  std::unique_ptr<char[]> buffer(new char[bytes.size()]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return Chunk(std::move(buffer), bytes.size());
}

class BucketFileTest : public ::testing::Test {
 protected:
  // Makes the pool directory alone; layer directories such as 0/2 come from the writer.
  void SetUp() override { fs::create_directories(pool().posix_str()); }

  // One full and two shorter chunks, 4096 + 1000 + 500 = 5596 bytes. Since each has a parity slot
  // to itself, the parity block is 5596 bytes long too. The tests below derive their offsets from
  // these sizes.
  tolvkit::Path writeCompressed(uint64_t bucket) {
    BucketFileWrite writer(pool(), 0, bucket, BUCKET_MODE_REQUIRED | BUCKET_MODE_COMPRESS | BUCKET_MODE_ENCRYPT,
                           KEY_ID);
    EXPECT_EQ(writer.writeBuf(CompressType::Uncompressed, chunkOf(pattern(0, 4096))), 0);
    EXPECT_EQ(writer.writeBuf(CompressType::ZSTD, chunkOf(pattern(1, 1000))), 1);
    EXPECT_EQ(writer.writeBuf(CompressType::ZSTD, chunkOf(pattern(2, 500))), 2);
    EXPECT_EQ(writer.flush(), std::make_pair(uint16_t{3}, uint32_t{5596}));
    return writer.getPath();
  }

  // Every chunk is a full 4096 bytes, the one size a plain bucket accepts, so chunk i starts at
  // 4096 + i * 4096 in the file.
  tolvkit::Path writePlain(uint64_t bucket, unsigned count) {
    BucketFileWrite writer(pool(), 0, bucket, BUCKET_MODE_REQUIRED, NO_DATA_KEY_ID);
    for (unsigned i = 0; i < count; ++i)
      EXPECT_EQ(writer.writeBuf(CompressType::Uncompressed, chunkOf(pattern(i, 4096))), i);
    EXPECT_EQ(writer.flush(), std::make_pair(static_cast<uint16_t>(count), count * 4096u));
    return writer.getPath();
  }

  tolvkit::Path pool() const { return tolvkit::Path(dir_.path()).join("Pool"); }

  tolvkit::testing::TempDir dir_;
};

TEST_F(BucketFileTest, CompressedBucketByteForByte) {
  const tolvkit::Path path = writeCompressed(3000);
  // Ids from 1024 on get a layer directory, id / 1024: 3000 gives 2. The bucket 5 of the next test
  // lies directly in its pool directory.
  EXPECT_EQ(path.posix_str(), pool().posix_str() + "/0/2/3000.buk");
  ASSERT_EQ(readFile(path.posix_str()), golden("bucket_compressed.bin"));
  // The segment checksums the uploader verifies are stored with the file.
  EXPECT_TRUE(tolvkit::FileChecksumReader(path).verify());

  const BucketFileRead reader(pool(), 0, 3000, false);
  EXPECT_TRUE(reader.hasCompress());
  EXPECT_EQ(reader.getChunkCount(), 3u);
  EXPECT_EQ(reader.getKeyId(), KEY_ID);
  const auto [bytes, chunks] = reader.read(0, 3, false);
  EXPECT_EQ(std::string(bytes.get(), 5596), pattern(0, 4096) + pattern(1, 1000) + pattern(2, 500));
  const std::list<std::pair<CompressType, uint16_t>> expected = {
      {CompressType::Uncompressed, 4096}, {CompressType::ZSTD, 1000}, {CompressType::ZSTD, 500}};
  EXPECT_EQ(chunks, expected);
  // The offset counts from the start of the file: header region, then chunk 0. The length covers
  // chunks 1 and 2.
  EXPECT_EQ(reader.getReadPos(1, 2), std::make_pair(uint64_t{16384 + 4096}, uint32_t{1500}));
  // An empty run is a valid request and yields an empty list, not an error.
  const auto [none, noChunks] = reader.read(2, 0, false);
  EXPECT_TRUE(noChunks.empty());
  EXPECT_NO_THROW(reader.checkParity());
  char buffer[16];
  // The arguments select the overload for plain buckets, which refuses a compressed one because
  // its offset formula assumes full chunks.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { reader.read(0, 0, buffer, 16); })),
            "Invalid usage for compressed bucket");
}

TEST_F(BucketFileTest, PlainBucketByteForByteAndBoundedReads) {
  const tolvkit::Path path = writePlain(5, 3);
  EXPECT_EQ(path.posix_str(), pool().posix_str() + "/0/5.buk");
  ASSERT_EQ(readFile(path.posix_str()), golden("bucket_plain.bin"));
  EXPECT_TRUE(tolvkit::FileChecksumReader(path).verify());

  const BucketFileRead reader(pool(), 0, 5, false);
  EXPECT_FALSE(reader.hasCompress());
  EXPECT_EQ(reader.getKeyId(), NO_DATA_KEY_ID);
  std::string chunk(4096, '\0');
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.read(static_cast<uint16_t>(i), 0, chunk.data(), 4096), 4096u);
    EXPECT_EQ(chunk, pattern(i, 4096));
  }
  std::string piece(50, '\0');
  reader.read(1, 100, piece.data(), 50);
  EXPECT_EQ(piece, pattern(1, 4096).substr(100, 50));
  // Skipping the whole chunk and asking for nothing sits exactly on the allowed edge; one more
  // byte of skip is refused below.
  EXPECT_EQ(reader.read(2, 4096, piece.data(), 0), 0u);

  // Reads stay inside one stored chunk: no parity bytes or neighbours come out as data.
  struct Case {
    uint16_t index;
    uint64_t skip;
    size_t length;
  };
  // In order: the first index past the three chunks, the highest index a bucket can have, a range
  // that crosses the chunk end (4000 + 200 > 4096), a skip past the end even with length 0, and a
  // length above one chunk.
  for (const Case& c : {Case{3, 0, 16}, Case{8191, 0, 1}, Case{0, 4000, 200}, Case{2, 4097, 0}, Case{0, 0, 4097}}) {
    EXPECT_THROW(reader.read(c.index, c.skip, chunk.data(), c.length), ex::InvalidArgument)
        << c.index << " " << c.skip << " " << c.length;
  }
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { reader.read(0, 1, true); })),
            "Invalid usage for non-compressed bucket");
  EXPECT_THROW(reader.getReadPos(0, 1), ex::DedupEngine::DedupException);
}

// Forty chunks fill all 32 slots and put a second chunk into slots 0 to 7, so both a shared slot
// and a slot with a single chunk can be looked at.
TEST_F(BucketFileTest, ParitySlotsWrapAfterThirtyTwoChunks) {
  const tolvkit::Path path = writePlain(7, 40);
  const std::string file = readFile(path.posix_str());
  // The parity block is 32 slots and not 40, since chunks 32 to 39 reuse slots.
  ASSERT_EQ(file.size(), 4096u + 40 * 4096 + 32 * 4096);
  EXPECT_EQ(file.substr(4096 + 39 * 4096, 4096), pattern(39, 4096));
  std::string slot0 = pattern(0, 4096);
  const std::string chunk32 = pattern(32, 4096);
  for (size_t j = 0; j < 4096; ++j) slot0[j] = static_cast<char>(slot0[j] ^ chunk32[j]);
  EXPECT_EQ(file.substr(4096 + 40 * 4096, 4096), slot0);
  // No length is given, so this also shows that a plain file ends with slot 31.
  EXPECT_EQ(file.substr(4096 + 40 * 4096 + 31 * 4096), pattern(31, 4096));
  EXPECT_NO_THROW(BucketFileRead(pool(), 0, 7, false).checkParity());
}

// Damages chunk data and parity in turn, for both kinds of bucket. Either side of the comparison
// being wrong gives the same error, so the check does not tell which one it was.
TEST_F(BucketFileTest, OneFlippedByteFailsTheParityCheck) {
  const tolvkit::Path compressed = writeCompressed(1);
  const tolvkit::Path plain = writePlain(2, 3);
  const std::string compressedBytes = readFile(compressed.posix_str());
  const std::string plainBytes = readFile(plain.posix_str());
  struct Case {
    tolvkit::Path path;
    uint64_t bucket;
    // Points to the intact image, which is what the damaged copy is made from and what is written
    // back afterwards.
    const std::string* original;
    size_t position;
  };
  const std::vector<Case> cases = {
      {compressed, 1, &compressedBytes, 16384},               // first byte of chunk 0
      {compressed, 1, &compressedBytes, 16384 + 4096 + 999},  // last byte of chunk 1
      {compressed, 1, &compressedBytes, 16384 + 5596 + 10},   // parity
      {plain, 2, &plainBytes, 4096 + 2 * 4096 + 4095},        // last byte of chunk 2
      {plain, 2, &plainBytes, 4096 + 3 * 4096},               // parity
  };
  for (const Case& c : cases) {
    std::string damaged = *c.original;
    damaged[c.position] = static_cast<char>(damaged[c.position] ^ 0x20);
    writeFile((c.path).posix_str(), damaged);
    // Opening still works, as header and size table are intact; the damage shows only in
    // checkParity().
    const BucketFileRead reader(pool(), 0, c.bucket, false);
    EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { reader.checkParity(); })),
              "Invalid Bucket file[" + c.path.posix_str() + "]")
        << c.position;
    // Later cases use the same file, and the passing check shows that the error came from the
    // flipped byte alone.
    writeFile((c.path).posix_str(), *c.original);
    EXPECT_NO_THROW(BucketFileRead(pool(), 0, c.bucket, false).checkParity());
  }
  // A changed size table no longer matches the CRC in the header.
  std::string table = compressedBytes;
  // Offset 64 is the first byte of the size table. This damage surfaces in the constructor, before
  // any chunk can be read through wrong sizes.
  table[64] = static_cast<char>(table[64] ^ 0x01);
  writeFile(compressed.posix_str(), table);
  EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { BucketFileRead(pool(), 0, 1, false); })),
            "Invalid bucket size[" + compressed.posix_str() + "] content");
}

TEST_F(BucketFileTest, AtMost8192ChunksOfTheRightSize) {
  {
    BucketFileWrite writer(pool(), 0, 9, BUCKET_MODE_REQUIRED | BUCKET_MODE_COMPRESS, NO_DATA_KEY_ID);
    // The writer hands over its queue every 1024 chunks, so this passes that limit eight times and
    // leaves the queue empty for flush().
    for (unsigned i = 0; i < 8192; ++i)
      writer.writeBuf(CompressType::ZSTD, chunkOf(std::string(1, static_cast<char>(i))));
    // The highest index is 8191. The refused chunk is not counted, as the flush() below still
    // reports 8192 chunks of one byte each.
    EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                  [&] { writer.writeBuf(CompressType::ZSTD, chunkOf("x")); })),
              "too much chunk[8192]");
    EXPECT_EQ(writer.flush(), std::make_pair(uint16_t{8192}, uint32_t{8192}));
    EXPECT_THROW(writer.writeBuf(CompressType::ZSTD, chunkOf("x")), ex::DedupEngine::DedupException);
  }
  const BucketFileRead full(pool(), 0, 9, false);
  EXPECT_EQ(full.getChunkCount(), 8192u);
  // To find the last chunk the reader has to add up the 8191 sizes before it; 8191 & 0xFF = 255 is
  // the byte expected there.
  EXPECT_EQ(std::string(full.read(8191, 1, false).first.get(), 1), std::string(1, static_cast<char>(8191 & 0xFF)));
  EXPECT_NO_THROW(full.checkParity());

  BucketFileWrite plain(pool(), 0, 10, BUCKET_MODE_REQUIRED, NO_DATA_KEY_ID);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { plain.writeBuf(CompressType::Uncompressed, chunkOf(std::string(4000, 'a'))); })),
            "Invalid chunk size[4000]");
  // The general limit is tested before the rule for plain buckets, so a chunk that is too long
  // gives InvalidArgument and one that is too short gives DedupException.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                [&] { plain.writeBuf(CompressType::Uncompressed, chunkOf(std::string(4097, 'a'))); })),
            "Invalid chunk size[4097]");
  // Refused chunks left nothing behind: the next one is chunk 0 and the parity holds.
  EXPECT_EQ(plain.writeBuf(CompressType::Uncompressed, chunkOf(pattern(0, 4096))), 0);
  plain.flush();
}

TEST_F(BucketFileTest, ModesExistingFilesAndSequenceIds) {
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                [&] { BucketFileWrite(pool(), 0, 1, BUCKET_MODE_COMPRESS, NO_DATA_KEY_ID); })),
            "Invalid bucket mode");
  writePlain(11, 1);
  // The writer opens its file with O_EXCL, so the finished bucket 11 is not touched.
  EXPECT_THROW(BucketFileWrite(pool(), 0, 11, BUCKET_MODE_REQUIRED, NO_DATA_KEY_ID), ex::FileExist);
  // Refused before any file is opened: bucket 12 does not exist.
  EXPECT_EQ(
      messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { BucketFileRead(pool(), 4, 12, false, 7); })),
      "local bucket file does NOT support sequence id: [4][12], seqId[7]");
  EXPECT_THROW(BucketFileRead(pool(), 0, 12, false), ex::FileNotExist);
}

TEST_F(BucketFileTest, EachChunkDecryptsUnderTheCounterBlockOfItsAddress) {
  unsigned char key[32];
  for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 5 + 1);
  {
    BucketFileWrite writer(pool(), 2, 13, BUCKET_MODE_REQUIRED | BUCKET_MODE_ENCRYPT, 77);
    for (uint16_t i = 0; i < 2; ++i) {
      unsigned char iv[16];
      // The address has to hold the index that writeBuf() will return for this chunk, as the
      // reader derives the IV from the index it asks for. This works because chunks are written in
      // order from 0.
      getInitialVector(ChunkAddress(2, 13, i), iv);
      const std::string plain = pattern(i, 4096);
      // The bucket classes do not encrypt; the flag and the key id are only recorded in the
      // header, and the chunk arrives already encrypted. CTR keeps the length at 4096, which a
      // plain bucket needs.
      writer.writeBuf(CompressType::Uncompressed, Chunk(aes256CtrEncrypt(plain.data(), 4096, key, iv), 4096));
    }
    writer.flush();
  }
  const BucketFileRead reader(pool(), 2, 13, false);
  EXPECT_EQ(reader.getKeyId(), 77u);
  std::string stored(4096, '\0');
  std::string plain(4096, '\0');
  unsigned char iv[16];
  for (uint16_t i = 0; i < 2; ++i) {
    reader.read(i, 0, stored.data(), 4096);
    getInitialVector(ChunkAddress(2, 13, i), iv);
    aes256CtrDecrypt(stored.data(), 4096, key, iv, plain.data());
    EXPECT_EQ(plain, pattern(i, 4096)) << i;
  }
  // The neighbour's counter block does not open a chunk.
  getInitialVector(ChunkAddress(2, 13, 0), iv);
  // stored still holds chunk 1 from the last pass of the loop, now combined with the IV of chunk
  // 0.
  aes256CtrDecrypt(stored.data(), 4096, key, iv, plain.data());
  EXPECT_NE(plain, pattern(1, 4096));
}

TEST(BucketFilePaths, LayersIvsAndTheListing) {
  const tolvkit::Path root("/repo/Pool");
  EXPECT_EQ(getBucketFilePath(root, 0, 3000).posix_str(), "/repo/Pool/0/2/3000.buk");
  EXPECT_EQ(getBucketFilePath(root, 0, 5).posix_str(), "/repo/Pool/0/5.buk");
  // Two layers once id / 1024 is itself 1024 or more: 2000000 / 1024 = 1953 names the inner
  // directory and 1953 / 1024 = 1 the outer one.
  EXPECT_EQ(getBucketFilePath(root, 1, 2000000).posix_str(), "/repo/Pool/1/1/1953/2000000.buk");

  unsigned char iv[16];
  getInitialVector(ChunkAddress(1, 5, 10), iv);
  // Pool 1 is in byte 0, bucket 5 in byte 5 and chunk 10 in byte 7, and the second half repeats
  // the first. Pool, bucket and chunk thus all affect the IV.
  const unsigned char expected[16] = {0x01, 0, 0, 0, 0, 0x05, 0, 0x0A, 0x01, 0, 0, 0, 0, 0x05, 0, 0x0A};
  EXPECT_EQ(std::memcmp(iv, expected, 16), 0);
  unsigned char next[16];
  getInitialVector(ChunkAddress(1, 5, 11), next);
  EXPECT_EQ(next[7], 0x0B);
  EXPECT_EQ(next[15], 0x0B);

  tolvkit::testing::TempDir dir;
  const std::string pool = dir.file("Pool");
  fs::create_directories(pool + "/3/1");
  fs::create_directories(pool + "/300/1");
  fs::create_directories(pool + "/notes");
  // Only 1500.buk and 7.buk count. The others fail on the ending (.buk.temp), on having neither
  // the ending nor a number as name (readme), on a pool above 255 (300), or on a pool directory
  // that is not a number (notes).
  for (const char* file : {"/3/1/1500.buk", "/3/7.buk", "/3/8.buk.temp", "/3/readme", "/300/1/5.buk", "/notes/9.buk"}) {
    std::ofstream(pool + file) << "x";
  }
  // Has a valid pool number but is a file, so the listing has to log it and go on instead of
  // throwing.
  std::ofstream(pool + "/4") << "not a directory";
  BucketSet buckets;
  traverseBucketFile(tolvkit::Path(pool), buckets);
  EXPECT_EQ(buckets[3].count(), 2u);
  EXPECT_TRUE(buckets[3].test(1500));
  EXPECT_TRUE(buckets[3].test(7));
  // Checks that nothing was filed under another pool, for instance 300 cut to 8 bits, which would
  // be 44.
  for (unsigned p = 0; p < 256; ++p) {
    if (p != 3) {
      EXPECT_FALSE(buckets[static_cast<uint8_t>(p)].any()) << p;
    }
  }
}

}  // namespace
}  // namespace DedupEngine
