// The hand-off cost of the generic pipeline on the image backup's hot path: objects made by a
// source, passed through a middle stage to a sink over the blocking queues, at most 5 in flight.
// Small objects show the per-object cost of queues, registration and wake-ups; 4 MiB buffers (the
// size of one device write batch) show it against touching the data. KORVI_BENCH_TINY=1 shrinks
// the runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <korvi-daemon/pipeline/pipeline.h>
#include <tolvkit/testing/bench_size.h>

namespace {

struct Buffer {
  std::vector<char> bytes;
};

void deleteBuffer(void* object) { delete static_cast<Buffer*>(object); }

class Source : public PipelineWorker {
 public:
  Source(int64_t count, size_t bytes) : count_(count), bytes_(bytes) {}
  void run() override {
    for (int64_t i = 0; i < count_ && !manager().isAbort(); ++i) {
      Buffer* buffer = new Buffer{std::vector<char>(bytes_, static_cast<char>(i))};
      if (!manager().requestNewObject(buffer, deleteBuffer)) {
        deleteBuffer(buffer);
        return;
      }
      handoverObject(buffer);
    }
  }

 private:
  int64_t count_;
  size_t bytes_;
};

// Reads every byte of what passes, as the analysis and write stages do.
class Pass : public PipelineWorker {
 public:
  void run() override {
    while (!manager().isAbort() && !noMoreIncomingObject()) {
      void* object = input().pop(5);
      if (object == nullptr) continue;
      const std::vector<char>& bytes = static_cast<Buffer*>(object)->bytes;
      for (char c : bytes) sum_ += static_cast<unsigned char>(c);
      handoverObject(object);
    }
    benchmark::DoNotOptimize(sum_);
  }

 private:
  uint64_t sum_ = 0;
};

void BM_PipelineHandoff(benchmark::State& state) {
  const int64_t count = state.range(0);
  const size_t bytes = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    Source source(count, bytes);
    Pass middle;
    Pass sink;
    PipelineManager manager;
    manager.pushWorker(&source);
    manager.pushWorker(&middle);
    manager.pushWorker(&sink);
    manager.setProcessingObjectMax(5);
    manager.process();
    // The callers poll for the end; a short poll keeps the figure about the hand-off.
    while (!manager.isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(bytes));
}

const int64_t kSmallObjects = tolvkit::testing::benchSize<int64_t>(20000, 200);
const int64_t kLargeBuffers = tolvkit::testing::benchSize<int64_t>(64, 4);
const int64_t kFourMiB = tolvkit::testing::benchSize<int64_t>(int64_t{4} << 20, int64_t{64} << 10);

BENCHMARK(BM_PipelineHandoff)->Args({kSmallObjects, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineHandoff)->Args({kLargeBuffers, kFourMiB})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
