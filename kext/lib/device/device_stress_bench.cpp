// Overlapping writers and readers on one disk against a daemon thread, at a size no test runs: each iteration is
// a whole stress run, and a run that finds a stale or torn block fails the benchmark.
#include <korvi-kext/testing/device_stress.h>

#include <benchmark/benchmark.h>
#include <tolvkit/testing/bench_size.h>

namespace {

void BM_DeviceStress(benchmark::State& state) {
  korvi::kext::testing::StressOptions options;
  options.deviceBytes = tolvkit::testing::benchSize<uint64_t>(64ull << 20, 4ull << 20);
  options.writers = static_cast<int>(state.range(0));
  options.readers = static_cast<int>(state.range(0));
  options.operationsPerThread = tolvkit::testing::benchSize(5000, 50);
  uint64_t operations = 0;
  for (auto _ : state) {
    const korvi::kext::testing::StressReport report = korvi::kext::testing::runDeviceStress(options);
    if (report.violations != 0) {
      state.SkipWithError(report.firstViolation.c_str());
      break;
    }
    operations += report.reads + report.writes;
    ++options.seed;
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(operations), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceStress)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
