// The back of the write pipeline per core: the compressing stage over jobs of 4096-byte
// chunks that compress well and of chunks that do not (kept raw), and the encrypting stage
// over the same jobs, each thread with its one compression and cipher context.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include <tolvkit/testing/bench_size.h>

#include <tolvdedup-engine/module/chunk_transform.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/crypto_key.h>

namespace {

using namespace DedupEngine;

size_t jobRecords() { return tolvkit::testing::benchSize<size_t>(256, 4); }

// A bucketing job of new chunks: text-like bytes, or random ones.
BucketingJob newChunks(bool compressible) {
  BucketingJob job;
  std::mt19937_64 random(11);
  for (size_t i = 0; i < jobRecords(); ++i) {
    std::unique_ptr<char[]> data(new char[4096]);
    for (size_t at = 0; at < 4096; ++at) {
      data[at] = compressible ? static_cast<char>("korvi backup "[(at + i) % 13]) : static_cast<char>(random());
    }
    job.records.push_back({ChunkAddress(1, 5, static_cast<uint16_t>(i)), std::move(data), 4096, 0});
  }
  return job;
}

BucketingJob copyOf(const BucketingJob& job) {
  BucketingJob copy;
  for (const BucketRecord& record : job.records) {
    std::unique_ptr<char[]> data(new char[record.length]);
    std::copy_n(record.data.get(), record.length, data.get());
    copy.records.push_back({record.address, std::move(data), record.length, record.encoding});
  }
  return copy;
}

void runCompressing(benchmark::State& state, bool compressible) {
  const BucketingJob source = newChunks(compressible);
  for (auto _ : state) {
    state.PauseTiming();
    BucketingJob job = copyOf(source);
    state.ResumeTiming();
    benchmark::DoNotOptimize(CompressingModule::_run(job));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * jobRecords() * 4096));
}

void BM_CompressingText(benchmark::State& state) { runCompressing(state, true); }
BENCHMARK(BM_CompressingText);

void BM_CompressingRandom(benchmark::State& state) { runCompressing(state, false); }
BENCHMARK(BM_CompressingRandom);

void BM_Encrypting(benchmark::State& state) {
  const CryptoPlainKey key(std::string(32, 'k'));
  BucketingJob job = newChunks(false);
  for (auto _ : state) benchmark::DoNotOptimize(EncryptingModule::_run(job, key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * jobRecords() * 4096));
}
BENCHMARK(BM_Encrypting);

}  // namespace

BENCHMARK_MAIN();
