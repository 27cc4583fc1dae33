// The chunk reader on repositories of every configuration: bucket files written by the engine's bucket writer,
// chunks compressed and encrypted independently of the reader's decoding.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/reader/chunk_reader.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/data_key.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

#include "chunk_repo_test_support.h"

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;

using repo_test::ChunkRepo;
using repo_test::kPool;
using repo_test::RepoKind;

class ChunkReaderKindsTest : public ::testing::TestWithParam<RepoKind> {};

// Mid-chunk starts, piece boundaries (100 KiB from 60 KiB crosses the 64 KiB one), whole runs and single bytes give
// the same bytes through every pipeline.
TEST_P(ChunkReaderKindsTest, DeliversTheRunBytesAtAnyOffsetInEveryPipeline) {
  ChunkRepo repo(GetParam());
  const std::string plain = repo.writeBucket(7, 1, 48);
  const ChunkAddress run(kPool, 7, 1);
  const std::string fromRun = plain.substr(4096);
  std::unique_ptr<ChunkReader> reader = repo.reader();
  struct Range {
    uint64_t offset;
    size_t length;
  };
  for (const Range range : {Range{60 * 1024, 100 * 1024}, Range{100, 5000}, Range{4095, 2}, Range{0, 38 * 4096},
                            Range{123, 1}, Range{8192, 0}}) {
    std::string got(range.length, '\x7f');
    EXPECT_EQ(reader->read(run, range.offset, got.data(), got.size()), range.length);
    EXPECT_TRUE(got == fromRun.substr(range.offset, range.length)) << range.offset << "+" << range.length;
  }

  // Several requests queued before one wait land side by side in one buffer.
  std::string got(3 * 4096 + 10, '\0');
  reader->prepareAsyncRead();
  reader->addAsyncRead(run, 10, got.data(), 4096);
  reader->addAsyncRead(ChunkAddress(kPool, 7, 0), 4096 + 10 + 4096, got.data() + 4096, 2 * 4096 + 10);
  reader->waitAsyncRead();
  EXPECT_TRUE(got == fromRun.substr(10, got.size()));
}

INSTANTIATE_TEST_SUITE_P(Repositories, ChunkReaderKindsTest,
                         ::testing::Values(RepoKind{"Plain", CompressAlgorithm::None, EncryptAlgorithm::None},
                                           RepoKind{"Encrypted", CompressAlgorithm::None, EncryptAlgorithm::Encrypted},
                                           RepoKind{"Compressed", CompressAlgorithm::V2, EncryptAlgorithm::None},
                                           RepoKind{"Both", CompressAlgorithm::V2, EncryptAlgorithm::Encrypted}),
                         [](const auto& info) { return std::string(info.param.name); });

const RepoKind kPlain{"Plain", CompressAlgorithm::None, EncryptAlgorithm::None};
const RepoKind kCompressed{"Compressed", CompressAlgorithm::V2, EncryptAlgorithm::None};

TEST(ChunkReaderTest, KeepsTenBucketFilesOpenAndReopensTheLeastRecentlyUsed) {
  ChunkRepo repo(kPlain);
  std::vector<std::string> plains;
  for (uint64_t b = 0; b < 11; ++b) plains.push_back(repo.writeBucket(b, static_cast<int>(b), 1));
  std::unique_ptr<ChunkReader> reader = repo.reader();
  char byte = 0;
  for (uint64_t b = 0; b < 11; ++b) reader->read(ChunkAddress(kPool, b, 0), 0, &byte, 1);
  // Open readers keep their files; bucket 0 was evicted by the 11th and must be opened again.
  std::filesystem::remove(repo.bucketPath(0).posix_str());
  std::filesystem::remove(repo.bucketPath(1).posix_str());
  reader->read(ChunkAddress(kPool, 1, 0), 5, &byte, 1);
  EXPECT_EQ(byte, plains[1][5]);
  EXPECT_THROW(reader->read(ChunkAddress(kPool, 0, 0), 0, &byte, 1), ex::Exception);
  // The failure closed the pipeline; the next read opens a fresh one.
  reader->read(ChunkAddress(kPool, 10, 0), 7, &byte, 1);
  EXPECT_EQ(byte, plains[10][7]);
}

// Byte 28 of the bucket header names the compressed form of its chunks; bytes 60-63 hold the header's CRC-32.
void setStoredForm(const tolvkit::Path& bucket, uint8_t form) {
  std::fstream file(bucket.posix_str(), std::ios::in | std::ios::out | std::ios::binary);
  char header[64];
  file.read(header, sizeof header);
  header[28] = static_cast<char>(form);
  const uint32_t crc = ::crc32(0, header, 60);
  for (int i = 0; i < 4; ++i) header[60 + i] = static_cast<char>(crc >> (24 - 8 * i));
  file.seekp(0);
  file.write(header, sizeof header);
}

TEST(ChunkReaderTest, DecodesZstandardAndRefusesCompactedAndUnknownForms) {
  ChunkRepo repo(kCompressed);
  const std::string plain = reader_test::plainChunk(9);
  {
    BucketFileWrite writer(Repository::getPoolPath(repo.root()), kPool, 1, BUCKET_MODE_REQUIRED | BUCKET_MODE_COMPRESS,
                           NO_DATA_KEY_ID);
    const std::string stored = reader_test::zstd(plain);
    std::unique_ptr<char[]> bytes(new char[stored.size()]);
    std::memcpy(bytes.get(), stored.data(), stored.size());
    writer.writeBuf(CompressType::ZSTD, Chunk(std::move(bytes), stored.size()));
    writer.writeBuf(CompressType::Compacted, Chunk(std::make_unique<char[]>(1), 0));
    writer.flush();
  }
  std::string got(4096, '\0');
  {
    std::unique_ptr<ChunkReader> reader = repo.reader();
    reader->read(ChunkAddress(kPool, 1, 0), 0, got.data(), got.size());
    EXPECT_TRUE(got == plain);
    EXPECT_EQ(repo_test::raisedTail<ex::DedupEngine::DedupException>(
                  [&] { reader->read(ChunkAddress(kPool, 1, 1), 0, got.data(), 10); }),
              "decompressing compacted chunk");
  }
  setStoredForm(repo.bucketPath(1), 3);
  std::unique_ptr<ChunkReader> reader = repo.reader();
  EXPECT_THROW(reader->read(ChunkAddress(kPool, 1, 0), 0, got.data(), got.size()), ex::DataCorrupt);
}

TEST(ChunkReaderTest, RunsCallbacksAfterTheReadsQueuedBeforeThemInOrder) {
  ChunkRepo repo(kCompressed);
  const std::string plain = repo.writeBucket(4, 3, 200);
  std::unique_ptr<ChunkReader> reader = repo.reader();
  reader->prepareAsyncReadWrite();
  std::vector<std::string> buffers(6, std::string(300 * 1024, '\0'));
  std::vector<std::string> seen;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const uint64_t offset = i * 100 * 1024 + 17;
    reader->addAsyncRead(ChunkAddress(kPool, 4, 0), offset, buffers[i].data(), buffers[i].size() - 1024 * i);
    reader->addAsyncWrite([&seen, &buffers, i] { seen.push_back(buffers[i]); });
  }
  reader->waitAsyncRead();
  ASSERT_EQ(seen.size(), buffers.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    const size_t length = 300 * 1024 - 1024 * i;
    EXPECT_TRUE(seen[i].substr(0, length) == plain.substr(i * 100 * 1024 + 17, length)) << i;
  }
  // Back to read mode: the read-write pipeline is closed first.
  reader->prepareAsyncRead();
  EXPECT_EQ(repo_test::raisedTail<ex::DedupEngine::DedupException>([&] { reader->addAsyncWrite([] {}); }),
            "invalid workflow please preapre write first");
}

TEST(ChunkReaderTest, RefusesMisuse) {
  ChunkRepo encrypted(RepoKind{"Encrypted", CompressAlgorithm::None, EncryptAlgorithm::Encrypted});
  EXPECT_EQ(repo_test::raisedTail<ex::DedupEngine::DedupException>([&] { ChunkReader(encrypted.root(), nullptr); }),
            "invalid workflow: repo [" + encrypted.root().posix_str() + "] is encrypted but no private key provided");
  ChunkRepo plain(kPlain);
  ChunkReader reader(plain.root(), nullptr);
  char byte = 0;
  EXPECT_EQ(repo_test::raisedTail<ex::DedupEngine::DedupException>(
                [&] { reader.addAsyncRead(ChunkAddress(kPool, 0, 0), 0, &byte, 1); }),
            "invalid workflow please preapre first");
  EXPECT_EQ(repo_test::raisedTail<ex::DedupEngine::DedupException>([&] { reader.waitAsyncRead(); }),
            "invalid workflow please preapre first");
  EXPECT_EQ(
      repo_test::raisedTail<ex::DedupEngine::DedupException>([&] { decrypt_chunk(1, 0, nullptr, &byte, 1, &byte); }),
      "invalid workflow buffer is nullptr");
}

}  // namespace
}  // namespace DedupEngine
