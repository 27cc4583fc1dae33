// The fingerprint indexes at full size: a sample index filled to the engine's limit
// (8,323,072 records) and a hot store of 1,048,576 records. Reported per run: insert
// rate, rehash count, flush and load time of the file, and the peak memory of the
// process so far (run one benchmark per process, --benchmark_filter, for its own peak).
// KORVI_BENCH_TINY=1 shrinks both to a few thousand records.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvkit/testing/bench_size.h>

namespace {

using Clock = std::chrono::steady_clock;

// Each benchmark fills an empty index with keys from keyOf, flushes it to a scratch folder and
// opens the written file as a second index. Only the fill runs under the library's timer; flush
// and load are taken with a separate steady clock while that timer is paused. The figures then go
// through report into the run's counters.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The high-water mark never falls. When report reads it, the filled index and the loaded copy are
// both still alive, so it covers the two together.
double peakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A private folder removed with its content.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "index-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // The benchmarks declare the folder before their indexes, so it is removed after they are
  // destroyed.
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  // Can be called again for the same name, as an existing directory is not an error.
  std::string sub(const std::string& name) const {
    std::filesystem::create_directory(path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// The figures of one run.
void report(benchmark::State& state, double records, double fillSeconds, uint64_t rehashes, double flushSeconds,
            double loadSeconds) {
  state.counters["records"] = records;
  // The rate uses the measured fill time, not the library's own timing.
  state.counters["inserts_per_s"] = records / fillSeconds;
  state.counters["rehashes"] = static_cast<double>(rehashes);
  state.counters["flush_s"] = flushSeconds;
  state.counters["load_s"] = loadSeconds;
  state.counters["peak_MiB"] = peakMiB();
}

// Distinct, well-spread keys: bytes 0-7 a bijective mix of i.
DedupEngine::SampleKey keyOf(uint64_t i) {
  // Each step can be undone modulo 2^64, so two different i never share bytes 0-7. Bytes 8 and 9
  // repeat the low 16 bits of i and are not needed for uniqueness.
  uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  DedupEngine::SampleKey key{};
  for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(z >> (8 * b));
  key[8] = static_cast<uint8_t>(i);
  key[9] = static_cast<uint8_t>(i >> 8);
  return key;
}

void BM_SampleIndexFullSize(benchmark::State& state) {
  const uint32_t kMaxRecords = tolvkit::testing::benchSize<uint32_t>(8388608, 8192);
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    const std::string first = dir.sub("a");
    DedupEngine::SampleIndex::create(first);
    DedupEngine::SampleIndex index(first, kMaxRecords);
    // The limit lies below the size asked for: 8,323,072 of 8,388,608 at full size. The fill stops
    // there, before additions begin to replace records.
    const uint32_t limit = index.data().cursor().limit;
    state.ResumeTiming();

    const auto fillStart = Clock::now();
    uint64_t rehashes = 0;
    for (uint64_t i = 0; i < limit; ++i) {
      const auto pair = index.hashFunc();
      // The third address part wraps at 8,192, so the cast to 16 bits loses nothing.
      index.add(keyOf(i).data(), DedupEngine::ChunkAddress(1, i, static_cast<uint16_t>(i % 8192)), 1);
      if (index.hashFunc() != pair) ++rehashes;
    }
    const double fillSeconds = secondsSince(fillStart);

    state.PauseTiming();
    const std::string second = dir.sub("b");
    const auto flushStart = Clock::now();
    // Flushing to a second folder makes the load below read only what this flush wrote.
    index.flush({}, second);
    const double flushSeconds = secondsSince(flushStart);
    const auto loadStart = Clock::now();
    DedupEngine::SampleIndex loaded(second, kMaxRecords);
    const double loadSeconds = secondsSince(loadStart);
    benchmark::DoNotOptimize(loaded.data().recordCount());

    report(state, limit, fillSeconds, rehashes, flushSeconds, loadSeconds);
    // The timer must be running again when the loop body ends.
    state.ResumeTiming();
  }
}
// One fixed iteration keeps the library from repeating the costly fill to reach its minimum time.
BENCHMARK(BM_SampleIndexFullSize)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HotStoreFullSize(benchmark::State& state) {
  constexpr uint32_t kMaxRecNum = DedupEngine::HOT_MIN_REC_NUM;
  constexpr uint16_t kHotID = 1;
  // A tiny run shrinks only the fill; the store is still created for kMaxRecNum records.
  const uint32_t fill = tolvkit::testing::benchSize<uint32_t>(kMaxRecNum, 8192);
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    DedupEngine::HotIndex index("", kHotID, kMaxRecNum, false, false, {});
    state.ResumeTiming();

    const auto fillStart = Clock::now();
    uint64_t rehashes = 0;
    for (uint64_t i = 0; i < fill; ++i) {
      DedupEngine::SampleRecord sample;
      sample.replace(keyOf(i).data(), DedupEngine::ChunkAddress(2, i, 0), kHotID);
      // Popularity cycles through 1 to 1000.
      sample.setPopular(static_cast<uint32_t>(1 + i % 1000));
      // A rebuild steps the hash pair after each attempt, so comparing it before and after an add
      // reveals one. An add that needs several attempts counts once.
      const auto pair = index.hashFunc();
      index.add(sample);
      if (index.hashFunc() != pair) ++rehashes;
    }
    const double fillSeconds = secondsSince(fillStart);

    state.PauseTiming();
    const std::string hotDir = dir.sub("Hot");
    const auto flushStart = Clock::now();
    index.flush(hotDir);
    const double flushSeconds = secondsSince(flushStart);
    const auto loadStart = Clock::now();
    DedupEngine::HotIndex loaded(hotDir, kHotID, kMaxRecNum, true, false, {});
    const double loadSeconds = secondsSince(loadStart);
    benchmark::DoNotOptimize(loaded.data()->recordCount());

    // Takes the count from the store, since an add can drop a sample without an error.
    report(state, static_cast<double>(index.data()->recordCount()), fillSeconds, rehashes, flushSeconds, loadSeconds);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HotStoreFullSize)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
