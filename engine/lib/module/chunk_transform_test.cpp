/*
 * Runs the compressing and encrypting stages on generated chunks and checks the bytes they leave
 * in the job. Originals are generated again from their seed for comparison instead of being kept.
 * EmittedJobs gathers what a stage emits, and a compressed job is moved from there into the
 * encrypting stage. Results are held against direct zstd calls and a separate decrypt, then the
 * work is repeated on other threads and under another key, because the stages keep their contexts
 * per thread.
 */
#include <tolvdedup-engine/module/chunk_transform.h>

#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/util/crypto.h>

#include <tolvdedup-engine/testing/back_stage.h>

namespace DedupEngine {
namespace {

using testing::BackStageRepo;
using testing::chunkBytes;
using testing::EmittedJobs;
using tolvkit::testing::raisedMessage;

// Chunks are numbered from 0 in bucket 3 in the order given. The encryption vector depends on
// these addresses, so the same list gives the same ciphertext each time. Encoding 0 marks the data
// as raw.
std::unique_ptr<AddressedJob> addressedWithChunks(const std::vector<std::pair<uint32_t, bool>>& chunks) {
  auto job = std::make_unique<AddressedJob>(testing::openedFile("/f"), -1, 0);
  job->bucketingJob = std::make_unique<BucketingJob>();
  uint16_t index = 0;
  for (const auto& [seed, compressible] : chunks) {
    job->bucketingJob->records.push_back({ChunkAddress(0, 3, index++), chunkBytes(seed, compressible), 4096, 0});
  }
  return job;
}

std::string recordBytes(const BucketRecord& record) { return std::string(record.data.get(), record.length); }

TEST(ChunkTransformTest, CompressionKeepsOnlyChunksThatShrinkBelowABlock) {
  BackStageRepo repo(CompressAlgorithm::V2, EncryptAlgorithm::None);
  CompressingModule stage(*repo.stream);
  EmittedJobs out;
  Module::Report report = 0;
  // 3 * 4096 = 12288: the count is of whole chunks, whether or not they shrank.
  EXPECT_EQ(stage.run(addressedWithChunks({{1, true}, {2, false}, {3, true}}), out.fn(), report), 12288u);
  ASSERT_EQ(out.jobs.size(), 1u);
  EXPECT_EQ(out.targets[0], -1);
  const auto& records = out.at<AddressedJob>(0).bucketingJob->records;
  for (size_t i : {0, 2}) {
    EXPECT_EQ(records[i].encoding, 2) << i;
    EXPECT_LT(records[i].length, 100u);
    // The bytes a fresh one-shot call gives, though the thread reuses its context.
    const auto original = chunkBytes(static_cast<uint32_t>(i + 1), true);
    std::string fresh(ZSTD_compressBound(4096), '\0');
    // Level 1 has to match the level the stage uses, or the bytes would differ. The resize trims
    // the buffer to the compressed size.
    fresh.resize(ZSTD_compress(fresh.data(), fresh.size(), original.get(), 4096, 1));
    EXPECT_EQ(recordBytes(records[i]), fresh);
  }
  EXPECT_EQ(records[1].encoding, 0);
  EXPECT_EQ(recordBytes(records[1]), std::string(chunkBytes(2, false).get(), 4096)) << "incompressible stays raw";

  // A job without new chunks passes untouched and counts nothing.
  auto empty = std::make_unique<AddressedJob>(testing::openedFile("/f"), 0, 1);
  EXPECT_EQ(stage.run(std::move(empty), out.fn(), report), 0u);
  // The job without chunks is still handed on, as the second one emitted.
  EXPECT_EQ(out.jobs.size(), 2u);
  EXPECT_NE(raisedMessage<tolvkit::exception::InvalidArgument>([&] {
              stage.run(std::make_unique<BucketingJob>(), out.fn(), report);
            }).find("Error: wrong input job type"),
            std::string::npos);
}

TEST(ChunkTransformTest, EncryptionKeepsLengthsAndReadsBackThroughAnIndependentDecryptAndDecompress) {
  BackStageRepo repo(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  CompressingModule compress(*repo.stream);
  EncryptingModule encrypt(*repo.stream);
  EmittedJobs compressed, encrypted;
  Module::Report report = 0;
  const std::vector<std::pair<uint32_t, bool>> chunks = {{4, true}, {5, false}, {6, true}};
  compress.run(addressedWithChunks(chunks), compressed.fn(), report);
  // Taken before encryption, because the job is then moved into the next stage and its data
  // overwritten in place.
  std::vector<size_t> lengths;
  uint64_t total = 0;
  for (const auto& record : compressed.at<AddressedJob>(0).bucketingJob->records) {
    lengths.push_back(record.length);
    total += record.length;
  }
  // Encryption counts the lengths left by compression, so the sum is expected and not 3 * 4096.
  EXPECT_EQ(encrypt.run(std::move(compressed.jobs[0]), encrypted.fn(), report), total);

  const auto& records = encrypted.at<AddressedJob>(0).bucketingJob->records;
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].length, lengths[i]);
    unsigned char iv[16] = {};
    getInitialVector(records[i].address, iv);
    std::string plain(records[i].length, '\0');
    aes256CtrDecrypt(records[i].data.get(), records[i].length, repo.engine->cryptoKey->key(), iv, plain.data());
    std::string original(4096, '\0');
    // The encoding outlives encryption and tells whether the decrypted bytes still need
    // decompressing.
    if (records[i].encoding == 2) {
      ASSERT_EQ(ZSTD_decompress(original.data(), original.size(), plain.data(), plain.size()), 4096u);
    } else {
      original = plain;
    }
    EXPECT_EQ(original, std::string(chunkBytes(chunks[i].first, chunks[i].second).get(), 4096)) << i;
  }

  // Same address, data and key: the same ciphertext, on another thread too (its own context).
  EmittedJobs again;
  // The earlier run left its entry at index 0, so the job compressed here is at index 1. The join
  // comes before the results are read, so no lock is needed.
  std::thread([&] {
    Module::Report threadReport = 0;
    compress.run(addressedWithChunks(chunks), compressed.fn(), threadReport);
    encrypt.run(std::move(compressed.jobs[1]), again.fn(), threadReport);
  }).join();
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(recordBytes(again.at<AddressedJob>(0).bucketingJob->records[i]), recordBytes(records[i])) << i;
  }
}

TEST(ChunkTransformTest, ParallelRunsOfOneStageGiveTheBytesOfOneThread) {
  // The stages' pools run one instance on several threads at once, each on its own job.
  BackStageRepo repo(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  CompressingModule compress(*repo.stream);
  EncryptingModule encrypt(*repo.stream);
  auto transform = [&](uint32_t seed) {
    // Outputs are local to the call, which leaves the two stages as the objects that threads
    // share.
    EmittedJobs compressed, encrypted;
    Module::Report report = 0;
    compress.run(addressedWithChunks({{seed, true}, {seed + 1, false}}), compressed.fn(), report);
    encrypt.run(std::move(compressed.jobs[0]), encrypted.fn(), report);
    std::string bytes;
    for (const auto& record : encrypted.at<AddressedJob>(0).bucketingJob->records) bytes += recordBytes(record);
    return bytes;
  };
  std::vector<std::string> alone;
  // The seed pairs 0 and 1, 10 and 11, 20 and 21, 30 and 31 do not overlap, so bytes mixed up
  // between threads would show.
  for (uint32_t t = 0; t < 4; ++t) alone.push_back(transform(10 * t));
  std::vector<std::string> together(4);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector sized beforehand, so nothing is reallocated under it.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) together[t] = transform(10 * t);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(together, alone);
}

TEST(ChunkTransformTest, ThreadCipherFollowsAChangeOfKey) {
  // Two engines' keys on one thread: each record is encrypted under its own stage's key.
  BackStageRepo first(CompressAlgorithm::None, EncryptAlgorithm::Encrypted);
  BackStageRepo second(CompressAlgorithm::None, EncryptAlgorithm::Encrypted);
  const CryptoKey other(std::string(32, 'z'), std::string(512, 'w'));
  BucketingJob a, b;
  // Both jobs hold the same address and data, which leaves the key as the one cause of a different
  // ciphertext.
  a.records.push_back({ChunkAddress(0, 1, 0), chunkBytes(7, false), 4096, 0});
  b.records.push_back({ChunkAddress(0, 1, 0), chunkBytes(7, false), 4096, 0});
  EncryptingModule::_run(a, *first.engine->cryptoKey);
  EncryptingModule::_run(b, other);
  EXPECT_NE(recordBytes(a.records[0]), recordBytes(b.records[0]));
  unsigned char iv[16] = {};
  getInitialVector(ChunkAddress(0, 1, 0), iv);
  std::string plain(4096, '\0');
  // Different bytes alone do not tell which key was used; decrypting with the second key does.
  aes256CtrDecrypt(b.records[0].data.get(), 4096, other.key(), iv, plain.data());
  EXPECT_EQ(plain, std::string(chunkBytes(7, false).get(), 4096));
}

}  // namespace
}  // namespace DedupEngine
