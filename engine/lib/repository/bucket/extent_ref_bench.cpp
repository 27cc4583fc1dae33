// Extent reference counting as a backup stream drives it: per file record the chunk
// maps' extents are collected per stream, and the engine flush merges them into the
// reference tables of every group touched. Also the reader's table cache, whose
// capacity of 128 groups decides whether a query costs a lookup or a 1 MiB load.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvkit/testing/bench_size.h>

namespace {

namespace fs = std::filesystem;
using namespace DedupEngine;

constexpr uint8_t kStream = 1;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "extent-ref-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  fs::path path(const std::string& name) const {
    fs::create_directories(path_ / name);
    return path_ / name;
  }

 private:
  fs::path path_;
};

// The chunk maps of one stream: files of 1 to 64 MiB, written as runs of new chunks
// into consecutive buckets with dedup hits into `oldGroups` earlier groups mixed in
// (one map in four points back).
std::vector<std::vector<ChunkMapRead>> streamRecords(uint64_t chunks, uint64_t oldGroups, uint64_t firstNewBucket) {
  std::mt19937_64 random(7);
  std::vector<std::vector<ChunkMapRead>> records;
  uint64_t next = firstNewBucket * 8192;  // next new chunk, as bucket * 8192 + index
  uint64_t written = 0;
  while (written < chunks) {
    std::vector<ChunkMapRead> maps;
    const uint64_t fileChunks = 256 * (1 + random() % 64);
    uint64_t offset = 0;
    for (uint64_t done = 0; done < fileChunks;) {
      const auto run = static_cast<uint16_t>(std::min<uint64_t>(1 + random() % 512, fileChunks - done));
      if (random() % 4 == 0 && oldGroups > 0) {
        const uint64_t bucket = random() % (oldGroups * 1024);
        const auto index = static_cast<uint16_t>(random() % (8192 - run));
        maps.emplace_back(offset, ChunkAddress(kStream, bucket, index), run, 0, false);
      } else {
        const auto index = static_cast<uint16_t>(next % 8192);
        const auto length = static_cast<uint16_t>(std::min<uint64_t>(run, 8192 - index));
        maps.emplace_back(offset, ChunkAddress(kStream, next / 8192, index), length, 0, false);
        next += length;
        done += length;
        offset += uint64_t{length} * 4096;
        continue;
      }
      done += run;
      offset += uint64_t{run} * 4096;
    }
    written += fileChunks;
    records.push_back(std::move(maps));
  }
  return records;
}

// One stream of state.range(0) MiB against a repository of state.range(1) groups; the
// time is collecting plus the flush that writes the changed tables.
void BM_StreamCountAndFlush(benchmark::State& state) {
  const uint64_t chunks = tolvkit::testing::benchSize<uint64_t>(state.range(0), 16) * 256;
  const auto oldGroups = tolvkit::testing::benchSize<uint64_t>(state.range(1), 2);
  ScratchDir scratch;
  const tolvkit::Path repo(scratch.path("repo"));
  {
    // Existing tables: every extent of the old groups referenced once.
    ExtentRefWriteBase seed(repo, repo);
    auto all = std::make_unique<ExtentSet>();
    for (uint64_t bucket = 0; bucket < oldGroups * 1024; ++bucket) all->set(uint64_t{kStream} << 40 | bucket, true);
    seed.addRefCount(std::move(all));
    seed.flushBase(false);
  }
  const auto records = streamRecords(chunks, oldGroups, oldGroups * 1024);
  size_t tables = 0;
  int round = 0;
  for (auto _ : state) {
    const tolvkit::Path work(scratch.path("work" + std::to_string(round++)));
    ExtentRefWrite refs(repo, work);
    for (const auto& maps : records) {
      refs.begin(kStream);
      for (const ChunkMapRead& map : maps) refs.setChunkMap(kStream, map);
      refs.end(kStream);
    }
    tables = refs.flush(true).groups().size();
    state.PauseTiming();
    fs::remove_all(work.posix_str());
    state.ResumeTiming();
  }
  state.counters["tables"] = static_cast<double>(tables);
  state.counters["records"] = static_cast<double>(records.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * 4096));
}
BENCHMARK(BM_StreamCountAndFlush)
    ->Args({1024, 4})
    ->Args({1024, 64})
    ->Args({8192, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Count queries spread over state.range(0) groups: within the cache's 128 they hit,
// beyond it most of them load a table.
void BM_ReaderQueriesOverGroups(benchmark::State& state) {
  const auto groups = tolvkit::testing::benchSize<uint64_t>(state.range(0), 2);
  ScratchDir scratch;
  const tolvkit::Path repo(scratch.path("repo"));
  {
    ExtentRefWriteBase seed(repo, repo);
    auto some = std::make_unique<ExtentSet>();
    for (uint64_t g = 0; g < groups; ++g) some->set(uint64_t{kStream} << 40 | g * 1024, true);
    seed.addRefCount(std::move(some));
    seed.flushBase(false);
  }
  ExtentRefRead refs(repo);
  // Steady state: the cache holds the last 128 groups queried.
  for (uint64_t g = 0; g < groups; ++g) refs.hasBucket(uint64_t{kStream} << 40 | g * 1024);
  std::mt19937_64 random(3);
  for (auto _ : state) {
    const uint64_t bucket = (random() % groups) * 1024 + random() % 1024;
    benchmark::DoNotOptimize(refs.getCount(makeExtentAddress(kStream, bucket, static_cast<uint16_t>(random() % 256))));
  }
  state.counters["cache"] = ExtentRefRead::CACHE_SIZE;
}
BENCHMARK(BM_ReaderQueriesOverGroups)->Arg(16)->Arg(128)->Arg(192);

}  // namespace

BENCHMARK_MAIN();
