// The cost of the virtual disk's requests: random 4 KiB writes, then reads of the same places,
// through each request cache alone and through a new KextDevice (interval and small-write caches),
// and the small-write cache filled toward its 1 GiB limit with runs that never join (each new run
// is placed among all the ones before it). Figures: bytes per second and time per request.
// KORVI_BENCH_TINY=1 shrinks every run to a token size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <korvi-daemon/kext/cache/interval_cache.h>
#include <korvi-daemon/kext/cache/lru_cache.h>
#include <korvi-daemon/kext/cache/small_write_cache.h>
#include <korvi-daemon/kext/kext_device.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/bench_size.h>

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kTenMiB = 0xa00000;
constexpr uint64_t kDisk = uint64_t{100} << 30;

const int64_t kRequests = tolvkit::testing::benchSize<int64_t>(100000, 200);
// 262144 runs of 4 KiB are exactly 1 GiB, the limit set in the fill benchmark.
const int64_t kFillRuns = tolvkit::testing::benchSize<int64_t>(262144, 512);

// A scratch folder of the run's own, removed with its content.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "kext-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~Scratch() {
    std::error_code ignored;
    // The overload with an error code does not report failures by throwing, which would end the
    // program from a destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `count` 4 KiB-aligned offsets drawn at random below `limit`.
std::vector<uint64_t> randomOffsets(int64_t count, uint64_t limit) {
  // The fixed seed gives every benchmark run of a build the same offsets, so its figures can be
  // compared.
  std::mt19937_64 random(42);
  // The upper bound is inclusive, hence the - 1. For 10 MiB the blocks are 0 to 2559, and the last
  // one starts at 10481664 and ends exactly at the limit. Offsets can repeat.
  std::uniform_int_distribution<uint64_t> block(0, limit / kBlock - 1);
  std::vector<uint64_t> offsets(static_cast<size_t>(count));
  for (uint64_t& offset : offsets) offset = block(random) * kBlock;
  return offsets;
}

// `requests` is the number per iteration, with writes and reads counted apart. kIsRate divides the
// count by the time and kInvert turns it over: 200000 requests in 2 s are 100000 per second, shown
// as 10 microseconds each.
void report(benchmark::State& state, int64_t requests) {
  state.SetBytesProcessed(state.iterations() * requests * static_cast<int64_t>(kBlock));
  state.counters["per_request"] = benchmark::Counter(static_cast<double>(state.iterations() * requests),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Writes then reads every offset through `cache`; the reads' hits are checked to keep them honest.
template <typename Cache>
void writeThenRead(benchmark::State& state, Cache& cache, const std::vector<uint64_t>& offsets) {
  std::vector<char> block(kBlock, 'w');
  std::vector<char> buf(kBlock);
  int64_t hits = 0;
  for (uint64_t offset : offsets) cache.write(offset, kBlock, block.data());
  for (uint64_t offset : offsets) {
    uint64_t read_length = 0;
    hits += cache.readRange(offset, kBlock, kBlock, read_length, buf.data()) == 1;
  }
  if (hits == 0) state.SkipWithError("no read was answered");
}

void BM_IntervalCache(benchmark::State& state) {
  const auto offsets = randomOffsets(kRequests, kTenMiB);
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before the cache, so it is destroyed after it and the folder outlives the cache's
    // files in use.
    Scratch scratch;
    IntervalCache cache(scratch.file("interval_index"), scratch.file("interval_data"));
    cache.setIntervals({{0, kTenMiB}});
    cache.initDataFile();
    state.ResumeTiming();
    writeThenRead(state, cache, offsets);
  }
  report(state, 2 * kRequests);
}

void BM_SmallWriteCache(benchmark::State& state) {
  // 100000 blocks of 4 KiB are about 391 MiB, so the cache stays below its 1 GiB limit.
  const auto offsets = randomOffsets(kRequests, kDisk);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    SmallWriteCache cache(scratch.file("small_write_index"), scratch.file("small_write_data"));
    cache.setDiskSize(kDisk);
    cache.setMaxUsage(KextDevice::getSmallWriteCacheLimit(kDisk));
    cache.initDataFile();
    state.ResumeTiming();
    writeThenRead(state, cache, offsets);
  }
  report(state, 2 * kRequests);
}

void BM_LRUCache(benchmark::State& state) {
  const auto offsets = randomOffsets(kRequests, kDisk);
  std::vector<char> block(kBlock, 'u');
  std::vector<char> buf(kBlock);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    std::filesystem::create_directory(scratch.file("lru_data_folder"));
    LRUCache cache(scratch.file("lru_index"), scratch.file("lru_data_folder"));
    cache.setMaxUsage(uint64_t{1} << 30);
    state.ResumeTiming();
    // The LRU cache is filled through update, not write, so writeThenRead does not fit here.
    for (uint64_t offset : offsets) cache.update(offset, kBlock, block.data());
    int64_t hits = 0;
    for (uint64_t offset : offsets) {
      uint64_t read_length = 0;
      hits += cache.readRange(offset, kBlock, kBlock, read_length, buf.data()) == 1;
    }
    if (hits == 0) state.SkipWithError("no read was answered");
  }
  report(state, 2 * kRequests);
}

void BM_KextDevice(benchmark::State& state) {
  // The first 10 MiB are 1/10240 of the disk, so only about ten of 100000 offsets fall to the
  // interval cache. The rest measure the small-write cache plus the walk past the first one.
  const auto offsets = randomOffsets(kRequests, kDisk);
  Scratch resources;
  std::filesystem::create_directory(resources.file("app"));
  std::filesystem::copy_file(KORVI_GPT_HEADER, resources.file("app/gpt_header"));
  ::setenv(PathsImpl::kDaemonFolderEnv, resources.file("app").c_str(), 1);
  Paths::getInstance().initialize(new PathsImpl);
  std::vector<char> block(kBlock, 'd');
  std::vector<char> buf(kBlock);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    KextDevice device;
    if (device.initialize(scratch.file("disk"), kDisk) != 0 || device.initializeCache(kDisk, "", {}) != 0) {
      state.SkipWithError("the device could not be set up");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    state.ResumeTiming();
    for (uint64_t offset : offsets) device.writeContent(offset, kBlock, block.data());
    int64_t hits = 0;
    for (uint64_t offset : offsets) {
      uint64_t read_length = 0;
      hits += device.readContent(offset, kBlock, kBlock, read_length, buf.data()) == 1;
    }
    if (hits == 0) state.SkipWithError("no read was answered");
    // Flushing and releasing the caches stays out of the figures. The timer is started again
    // afterwards because the library expects it to be running when an iteration ends.
    state.PauseTiming();
    device.deinitialize();
    state.ResumeTiming();
  }
  Paths::getInstance().initialize(nullptr);
  report(state, 2 * kRequests);
}

// Runs 8 KiB apart in random order: none joins another, so the list grows by one with every write.
void BM_SmallWriteFill(benchmark::State& state) {
  std::vector<uint64_t> offsets(static_cast<size_t>(kFillRuns));
  // Runs cover [0, 4096), [8192, 12288) and so on; the 4 KiB gap after each keeps neighbours from
  // touching.
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = i * 2 * kBlock;
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937_64(7));
  const uint64_t disk = offsets.size() * 2 * kBlock;
  std::vector<char> block(kBlock, 'f');
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    SmallWriteCache cache(scratch.file("small_write_index"), scratch.file("small_write_data"));
    cache.setDiskSize(disk);
    cache.setMaxUsage(uint64_t{1} << 30);
    cache.initDataFile();
    state.ResumeTiming();
    for (uint64_t offset : offsets) cache.write(offset, kBlock, block.data());
    // One interval per write proves both that no runs joined and that none was turned away at the
    // limit.
    if (cache.getIntervals().size() != offsets.size()) state.SkipWithError("a run was not stored");
  }
  report(state, kFillRuns);
}

// One iteration is enough, as it already holds many requests. Real time is used so that waiting
// for the disk counts, which CPU time would leave out.
BENCHMARK(BM_IntervalCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallWriteCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LRUCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KextDevice)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallWriteFill)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
