// Cost of one raise and catch, the price every refusal of damaged input, refused read and retried
// request pays: raised at a few call depths, through a real decoder on damaged text, and once more
// with the back-trace read as a log line would read it.
#include <benchmark/benchmark.h>

#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

namespace {

namespace ex = tolvkit::exception;

// Not inlined, so that each level is a frame the back-trace walks.
[[gnu::noinline]] int raiseAt(int depth) {
  if (depth <= 1) TOLV_THROW(ex::DataCorrupt, "invalid record size [%d]", depth);
  const int below = raiseAt(depth - 1);
  benchmark::DoNotOptimize(below);
  return below + 1;
}

void BM_RaiseAndCatch(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(raiseAt(depth));
    } catch (const ex::DataCorrupt& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_RaiseAndCatch)->Arg(1)->Arg(8)->Arg(32);

void BM_DamagedJsonText(benchmark::State& state) {
  const std::string damaged = R"({"buckets":[1,"two"],"size":)";
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(tolvkit::fmt::to_json(damaged));
    } catch (const ex::InvalidArgument& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_DamagedJsonText);

// The rare case: the raise is logged with its back-trace.
void BM_RaiseAndReadTrace(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(raiseAt(depth));
    } catch (const ex::DataCorrupt& e) {
      benchmark::DoNotOptimize(e.getBacktrace());
    }
  }
}
BENCHMARK(BM_RaiseAndReadTrace)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
