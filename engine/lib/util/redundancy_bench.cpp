// Throughput of the per-byte work engine writers do while streaming data out:
// the redundancy trailer (one XOR and one CRC step per byte) and cuckoo lookups.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include <tolvdedup-engine/util/cuckoo_hash.h>
#include <tolvdedup-engine/util/redundancy.h>
#include <tolvkit/testing/bench_size.h>

namespace {

void BM_RedundancyScan(benchmark::State& state) {
  const auto block = static_cast<uint32_t>(state.range(0));
  // The buffer is filled before the timed loop and from a fixed seed, so runs work on the same
  // bytes and random number cost stays out of the figure.
  std::vector<char> data(tolvkit::testing::benchSize<size_t>(4 << 20, 1 << 20));
  std::mt19937 random(1);
  for (auto& c : data) c = static_cast<char>(random());
  for (auto _ : state) {
    // A fresh accumulator per iteration puts construction and flush() into the measured time.
    // Flushing also leaves no pending bytes for the destructor to warn about.
    DedupEngine::Redundancy redundancy(block);
    redundancy.scan(data.data(), data.size());
    benchmark::DoNotOptimize(redundancy.flush());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_RedundancyScan)->Arg(4096)->Arg(1 << 20);

// Keys lie back to back in one array, so key 3 starts at byte 96. The table is handed indexes by
// insert() and needs this object to turn them into key bytes.
class Keys : public DedupEngine::HashData {
 public:
  explicit Keys(uint32_t capacity) : keys_(size_t{capacity} * 32), capacity_(capacity) {
    std::mt19937 random(2);
    for (auto& b : keys_) b = static_cast<uint8_t>(random());
  }
  const uint8_t* getHashKey(uint32_t index) const override { return keys_.data() + size_t{index} * 32; }
  uint8_t hashKeySize() const override { return 32; }
  uint32_t getMaxHashNum() const override { return capacity_; }

 private:
  std::vector<uint8_t> keys_;
  uint32_t capacity_;
};

void BM_CuckooFind(benchmark::State& state) {
  const uint32_t capacity = tolvkit::testing::benchSize<uint32_t>(16384, 1024);  // a bucket's chunk index
  auto keys = std::make_shared<Keys>(capacity);
  DedupEngine::CuckooHash hash(keys, {0, 4});
  // Counts up to the first refused insert, so indexes 0 to inserted - 1 are in the table.
  uint32_t inserted = 0;
  while (inserted < capacity && hash.insert(inserted)) ++inserted;
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash.find(keys->getHashKey(i)));
    // Wrapping at inserted rather than capacity makes every lookup a hit.
    i = (i + 1) % inserted;
  }
  state.counters["inserted"] = inserted;
}
BENCHMARK(BM_CuckooFind);

}  // namespace

BENCHMARK_MAIN();
