// The front of the write pipeline per core: the chunking stage over 1 MiB jobs of random
// and of zero chunks, beside OpenSSL's SHA-256 of the same bytes driven directly (the
// bound the stage can reach), and the deduplicating lookups in the container
// fingerprint cache (hash lookup and hit, or following the last duplicate's bucket).
#include <benchmark/benchmark.h>

#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <tolvkit/testing/bench_size.h>

#include <tolvdedup-engine/module/cache_index.h>
#include <tolvdedup-engine/module/chunking.h>
#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/chunk_map.h>

namespace {

using namespace DedupEngine;

size_t jobChunks() { return tolvkit::testing::benchSize<size_t>(256, 4); }

std::vector<char> randomBytes(size_t size) {
  std::vector<char> bytes(size);
  std::mt19937_64 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void runChunking(benchmark::State& state, const std::vector<char>& source) {
  const auto file = std::make_shared<OpenedFile>(tolvkit::Path("/bench/file"), nullptr, nullptr, 0, 0, "t");
  ChunkingModule stage;
  Module::Report report = 0;
  const EmitFn drop = [](std::unique_ptr<Job>& job, int) { job.reset(); };
  const size_t chunks = source.size() / CHUNK_SIZE;
  for (auto _ : state) {
    state.PauseTiming();
    auto job = std::make_unique<OrderedFileJob>(file, JobType::JobData, 0, 0);
    for (size_t c = 0; c < chunks; ++c) {
      auto bytes = std::make_unique<char[]>(CHUNK_SIZE);
      std::copy_n(source.data() + c * CHUNK_SIZE, CHUNK_SIZE, bytes.get());
      job->addChunk(Chunk(std::move(bytes), CHUNK_SIZE));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(stage.run(std::move(job), drop, report));
  }
  setBytes(state, source.size());
}

void BM_ChunkingRandom(benchmark::State& state) { runChunking(state, randomBytes(jobChunks() * CHUNK_SIZE)); }
BENCHMARK(BM_ChunkingRandom);

void BM_ChunkingZero(benchmark::State& state) { runChunking(state, std::vector<char>(jobChunks() * CHUNK_SIZE, 0)); }
BENCHMARK(BM_ChunkingZero);

void BM_OpenSslSha256(benchmark::State& state) {
  const std::vector<char> source = randomBytes(jobChunks() * CHUNK_SIZE);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (size_t at = 0; at < source.size(); at += CHUNK_SIZE) {
      SHA256(reinterpret_cast<const unsigned char*>(source.data() + at), CHUNK_SIZE, digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  setBytes(state, source.size());
}
BENCHMARK(BM_OpenSslSha256);

// A cache holding `buckets` written buckets and the fingerprints they hold, in order.
class FilledCache {
 public:
  FilledCache() {
    char pattern[] = "/tmp/cache-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/@data/Pool");
    std::filesystem::create_directories(root_ + "/@data/@data_write/Pool");
    PoolControl::CommitIds ids{};
    const PoolControl control(tolvkit::Path(root_), 1, ids);
    const uint64_t buckets = tolvkit::testing::benchSize<uint64_t>(90, 2);
    const uint32_t chunks = tolvkit::testing::benchSize<uint32_t>(8192, 64);
    std::mt19937_64 random(11);
    BucketMetaAppend appender(1, nullptr);
    std::list<CacheInfo> batch;
    for (uint64_t bucket = 1; bucket <= buckets; ++bucket) {
      BucketIndexWrite index(control, 1, bucket, bucket, 1, false);
      for (uint32_t c = 0; c < chunks; ++c) {
        Fingerprint fp;
        for (auto& b : fp) b = static_cast<uint8_t>(random());
        index.write(fp.data(), false);
        fingerprints.push_back(fp);
      }
      index.flush(control, appender);
    }
    appender.flush();
    for (uint64_t bucket = 1; bucket <= buckets; ++bucket) {
      batch.push_back({uint64_t{1} << 40 | bucket, false, CacheSource::SampleIndex});
      if (batch.size() == CacheData::MAX_REQUESTS || bucket == buckets) {
        cache.load(control, std::move(batch), {});
        batch.clear();
      }
    }
  }
  ~FilledCache() { std::filesystem::remove_all(root_); }

  CacheIndex cache{1474560, 2097152, false};
  std::vector<Fingerprint> fingerprints;

 private:
  std::string root_;
};

// Every chunk looked up by its fingerprint and hit.
void BM_DedupCacheLookup(benchmark::State& state) {
  FilledCache filled;
  for (auto _ : state) {
    for (const Fingerprint& fp : filled.fingerprints) {
      benchmark::DoNotOptimize(filled.cache.data().hitGet(filled.cache.find(fp.data())));
    }
  }
  setBytes(state, filled.fingerprints.size() * CHUNK_SIZE);
}
BENCHMARK(BM_DedupCacheLookup);

// A run of duplicates followed through the cached bucket's next record.
void BM_DedupCacheFollow(benchmark::State& state) {
  FilledCache filled;
  const CacheData& data = filled.cache.data();
  for (auto _ : state) {
    uint32_t record = filled.cache.find(filled.fingerprints.front().data());
    uint64_t addrID = uint64_t{1} << 40 | 1;
    for (size_t i = 1; i < filled.fingerprints.size(); ++i) {
      CacheHit next = data.isNext(record, addrID, filled.fingerprints[i].data());
      if (next.kind == CacheHit::NONE) {
        record = filled.cache.find(filled.fingerprints[i].data());
        addrID = data.slot(static_cast<uint16_t>(record >> 16)).addrID;
      } else {
        record = next.recordId;
      }
      benchmark::DoNotOptimize(record);
    }
  }
  setBytes(state, filled.fingerprints.size() * CHUNK_SIZE);
}
BENCHMARK(BM_DedupCacheFollow);

}  // namespace

BENCHMARK_MAIN();
