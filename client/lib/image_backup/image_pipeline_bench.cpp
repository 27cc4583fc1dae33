// The image pipeline from a published disk into the dedup stream: the block layer writes the whole disk in 1 MiB
// pieces while intake, analysis and the read/write stage carry every request into the run stream on the engine's
// real worker, up to the checkpoint (MB/s of disk bytes, and the daemon process's CPU seconds per GB; the worker's
// own CPU is its process's). Beside it the same bytes written straight through the stream, so the two figures show
// which side bounds a copy. Needs the cloud stand-in and the worker program, so it is built with the tests.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvi-kext/testing/block_layer.h>
#include <korvi-kext/testing/scoped_registry.h>
#include <tolvkit/testing/bench_size.h>

#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/real_worker_world.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/backup_mac_analyze_worker.h>
#include <korvi-daemon/image_backup/backup_mac_iocall_worker.h>
#include <korvi-daemon/image_backup/backup_mac_rw_worker.h>
#include <korvi-daemon/testing/image_stream_run.h>
#include <korvi-daemon/testing/kext_host_controller.h>

namespace {

constexpr uint64_t kPiece = 1ull << 20;
constexpr uint64_t kGB = 1000ull * 1000 * 1000;

uint64_t diskBytes() { return tolvkit::testing::benchSize<uint64_t>(256ull << 20, 4ull << 20); }

// Bytes that neither compress nor repeat much: a copy of real data, not of zeros.
std::vector<uint8_t> piece(uint64_t index) {
  std::vector<uint8_t> bytes(kPiece);
  uint64_t x = 0x9e3779b97f4a7c15ull * (index + 1);
  for (uint8_t& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<uint8_t>(x);
  }
  return bytes;
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One stand-in, worker world, daemon services and published disk per benchmark.
struct Run {
  DedupEngine::testing::StandaloneWorkerWorld world;
  tolvkit::AuthInfo task = DedupEngineTest::prepareTask(world.account(), "target-1", 60);
  korvi::testing::ImageStreamRun services{world.dir_.file("system-db.sqlite"), world.cloud().baseUrl(), task,
                                          world.root().posix_str()};
  BackupContext context;

  std::shared_ptr<Helper::Stream> stream() {
    if (!services.ready()) throw std::runtime_error("the system database did not open");
    auto stream = services.startStream();
    if (stream == nullptr) throw std::runtime_error("the stream did not come up");
    return stream;
  }
};

void pipelineCopy(benchmark::State& state) {
  const uint64_t size = diskBytes();
  Run run;
  auto stream = run.stream();
  korvi::testing::KextHostController host;
  const int deviceId = host.addDevice("c1_v3.img", size);
  if (!host.initialized() || deviceId < 0) return state.SkipWithError("the disk was not published");
  korvi::kext::testing::DeviceRef disk(host.registry()->copyDeviceByDeviceId(static_cast<uint32_t>(deviceId)));
  if (!korvi::testing::ImageStreamRun::startRun(run.context, run.task.dedupToken,
                                                {"c1_v3.img", size, "17/345/6/c1_v3.img"})) {
    return state.SkipWithError("the run was not stored");
  }
  std::vector<std::vector<uint8_t>> pieces;
  for (uint64_t i = 0; i < size / kPiece; ++i) pieces.push_back(piece(i));
  double cpuSeconds = 0;
  for (auto _ : state) {
    BackupCmdRunner::getInstance().close();  // no copy result yet: the intake runs
    BackupMacIOCallWorker intake(&run.context);
    BackupMacAnalyzeWorker analysis(&run.context);
    BackupMacRwWorker worker(&run.context, ImageHelper::ChargeType::ByTransferSize);
    worker.setImageDeviceSource([deviceId] { return deviceId; });
    PipelineManager pipeline;
    pipeline.setProcessingObjectMax(5);
    pipeline.pushWorker(&intake);
    pipeline.pushWorker(&analysis);
    pipeline.pushWorker(&worker);
    const double cpuStart = processCpuSeconds();
    pipeline.process();
    for (uint64_t i = 0; i < pieces.size(); ++i) {
      if (!korvi::kext::testing::writeBlocks(disk.get(), i * kPiece, pieces[i]).ok(kPiece)) {
        pipeline.setAbort();
        state.SkipWithError("the block layer's write failed");
        break;
      }
    }
    BackupCmdRunner::getInstance().backupImage("c0_v0.img", false);  // the copy's result: the intake may end
    while (!pipeline.isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cpuSeconds += processCpuSeconds() - cpuStart;
    BackupCmdRunner::getInstance().close();
    // One run per disk: the image file is checkpointed at the end of the first.
    if (run.context.getStatus() != "") state.SkipWithError("the pipeline failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["cpu_s_per_GB"] =
      benchmark::Counter(cpuSeconds * static_cast<double>(kGB) / static_cast<double>(state.iterations() * size));
}

// The same bytes written straight through the run stream and checkpointed.
void streamAlone(benchmark::State& state) {
  const uint64_t size = diskBytes();
  Run run;
  auto stream = run.stream();
  std::vector<std::vector<uint8_t>> pieces;
  for (uint64_t i = 0; i < size / kPiece; ++i) pieces.push_back(piece(i));
  double cpuSeconds = 0;
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    stream->open("17/345/6/c1_v3.img", "", false, tolvkit::ChargeInfo::ByTransferSize);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
      stream->write(i * kPiece, kPiece, reinterpret_cast<const char*>(pieces[i].data()));
    }
    stream->checkpoint(size);
    cpuSeconds += processCpuSeconds() - cpuStart;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["cpu_s_per_GB"] =
      benchmark::Counter(cpuSeconds * static_cast<double>(kGB) / static_cast<double>(state.iterations() * size));
}

// One copy each: a disk is backed up once per run.
BENCHMARK(pipelineCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(streamAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
