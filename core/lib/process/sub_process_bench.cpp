// Starting a short child (/bin/true) from a process whose heap is large and touched, as the
// worker's is when it moves a sent bucket away: the cost of a start must not grow with the
// caller's memory. Reports wall time per start and the caller's CPU time and page faults per
// start, the caller writing every page of its heap again after each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/bench_size.h>

namespace {

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// state.range(1): 0 waits for the child (call), 1 starts it detached (forkDaemon), as the trash
// bin starts its removals, 2 waits for a child that ends with its caller, as the daemon runs its
// tools.
void BM_StartWithTouchedHeap(benchmark::State& state) {
  const size_t mib = tolvkit::testing::benchSize<size_t>(static_cast<size_t>(state.range(0)), 1);
  const size_t bytes = mib << 20;
  std::unique_ptr<char[]> heap(new char[bytes]);
  std::memset(heap.get(), 1, bytes);
  benchmark::DoNotOptimize(heap.get());
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    tolvkit::process::SubProcess child({"/bin/true"});
    if (state.range(1) == 2) child.setEndsWithCaller("bench");
    benchmark::DoNotOptimize(state.range(1) == 1 ? child.forkDaemon(true) : child.call());
    // The caller goes on writing its memory, as the worker does; after a fork every page
    // written is a fault.
    for (size_t at = 0; at < bytes; at += 4096) heap[at] = static_cast<char>(heap[at] + 1);
    benchmark::ClobberMemory();
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double n = static_cast<double>(state.iterations());
  state.counters["caller_cpu_ms"] = (cpuSeconds(after) - cpuSeconds(before)) * 1000.0 / n;
  state.counters["caller_minflt"] = static_cast<double>(after.ru_minflt - before.ru_minflt) / n;
}
BENCHMARK(BM_StartWithTouchedHeap)
    ->ArgsProduct({{16, 300}, {0, 1, 2}})
    ->ArgNames({"heap_mib", "start"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
