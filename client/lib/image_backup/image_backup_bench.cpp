// A Mac's image backup as the daemon runs it from a backup event (the road of the end-to-end test: snapshots, the
// world's asr onto a disk the extension's host publishes, the pipeline into the engine's real worker, against the
// cloud stand-in), on a volume of files that neither repeat nor compress:
//   fullImage       the first version: MB/s of the volume's file bytes, CPU seconds per GB of this process (the
//                   daemon's side) and of the engine worker, and the peak resident MB of both (this process's
//                   since its start, the volume's files made in it included); beside them this process's resident
//                   MB when the backup started and its peak during the backup alone
//   btrfsSend       what a user compares it with: `btrfs send` of the same snapshot into a file
//   incremental/N   the next version after N % of the volume's files were rewritten: seconds, and MB uploaded
// The volume group of the stand-in Mac (a few small files) is backed up in every version too, as the daemon does.
// The volume is 100 files of 5 MiB (524 MB); KORVI_IMAGE_BENCH_FILE_MIB sets another size of file.
// The benchmarks share one world and run in this order; one run each. Needs root, FUSE, loop devices and btrfs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/platform/process_table.h>
#include <tolvkit/testing/bench_size.h>

#include <tolvdedup-engine/worker/worker_lock.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/job.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/image_backup_road.h>
#include <korvi-daemon/testing/restored_image.h>
#include <korvi-daemon/testing/standalone_image_road.h>

namespace {

using korvi::testing::ImageBackupRoad;

constexpr uint64_t kGB = 1000ull * 1000 * 1000;
constexpr const char* kVolume = "disk3s8";
constexpr int kFiles = 100;  // so that 1 % of the volume is one file

constexpr const char* kFileMiBSetting = "KORVI_IMAGE_BENCH_FILE_MIB";
constexpr uint64_t kMaxFileMiB = 1024;

// The size of each file in MiB for figures: 5 unless KORVI_IMAGE_BENCH_FILE_MIB asks for another volume (a chain's
// fixed steps weigh less against a larger one). Raises std::invalid_argument on anything but 1 to kMaxFileMiB.
uint64_t fileMiB() {
  const char* text = std::getenv(kFileMiBSetting);
  if (text == nullptr || *text == '\0') return 5;
  const std::string value(text);
  // At most four digits, so the number is read without overflow.
  const bool digits = value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
  const uint64_t mib = digits ? std::stoull(value) : 0;
  if (mib == 0 || mib > kMaxFileMiB) {
    throw std::invalid_argument(std::string(kFileMiBSetting) + " must be a whole number of MiB from 1 to " +
                                std::to_string(kMaxFileMiB) + ", not [" + value + "]");
  }
  return mib;
}
uint64_t fileBytes() { return tolvkit::testing::benchTiny() ? 16ull << 10 : fileMiB() << 20; }
// Room for the volume, its rewritten files and the snapshots that keep the old ones.
unsigned containerMiB() {
  return tolvkit::testing::benchTiny() ? 160
                                       : static_cast<unsigned>(std::max<uint64_t>(4096, fileMiB() * kFiles * 5 / 2));
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
// Whether a benchmark failed on a machine that can run them: the program then exits 1, so that the test run's
// single pass catches a broken road.
bool failed = false;
void fail(benchmark::State& state, const std::string& error) {
  failed = true;
  state.SkipWithError(error.c_str());
}

std::string fileName(int i) { return "data/file-" + std::to_string(i) + ".bin"; }

// The world, its versions so far and the engine worker's CPU time as last read.
class Bench {
 public:
  Bench() : run_(options()) {
    korvi::testing::BackedWorld& world = run_.road().world();
    world.writeFile(korvi::testing::BackedWorld::kData, "Users/anna/notes.txt", "notes\n");
    for (int i = 0; i < kFiles; ++i) world.writeFile(kVolume, fileName(i), bytes(i));
  }

  // The shared world, made at the first call; null with `error` set when this machine cannot make it.
  static Bench* get(std::string& error) {
    if (instance() == nullptr && failure().empty()) {
      failure() = ImageBackupRoad::unavailable();
      try {
        if (failure().empty()) instance() = std::make_unique<Bench>();
      } catch (const std::exception& e) {
        failure() = e.what();
      }
    }
    error = failure();
    return instance().get();
  }
  // Whether this machine could run the road but its set-up failed.
  static bool setUpFailed() { return !failure().empty() && ImageBackupRoad::unavailable().empty(); }
  // Ends the world before the process's own services go.
  static void release() { instance().reset(); }

  uint64_t volumeBytes() const { return kFiles * fileBytes(); }
  ImageBackupRoad& road() { return run_.road(); }
  uint64_t uploadedBytes() { return ImageBackupRoad::uploadedBytes(run_.cloud()); }
  std::string file(const std::string& name) const { return run_.file(name); }

  // Backs the next version up; false with `error` set when the run did not end done.
  bool backUp(std::string& error) {
    try {
      return backUpOnce(error);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
  bool backUpOnce(std::string& error) {
    BackupContext ctx;
    const int64_t version = 31 + static_cast<int64_t>(versions_);
    const Json::Value bases =
        images_.empty() ? Json::Value(Json::objectValue) : ImageBackupRoad::baseObjectsOf(images_, version - 1);
    const int result = road().backUp(ctx, run_.cloud(), version, bases, run_.streamToken());
    if (result != JobResponse::Done) {
      error = "version " + std::to_string(version) + " ended with " + std::to_string(result);
      return false;
    }
    ImageBackupRoad::markComplete(ctx);  // the service's answer to the run's finish: a base from now
    images_ = road().storedImages(ctx);
    ++versions_;
    return true;
  }
  // The first version, once.
  bool ensureFull(std::string& error) { return versions_ > 0 || backUp(error); }
  // Rewrites `count` of the volume's files with new bytes.
  void rewrite(int count) {
    for (int i = 0; i < count; ++i) {
      road().world().writeFile(kVolume, fileName((rewritten_ + i) % kFiles), bytes(1000 + rewritten_ + i));
    }
    rewritten_ += count;
  }
  // The engine worker's CPU seconds since the last call (its whole life when it is a new one).
  double workerCpuSeconds() {
    const int pid = workerPid();
    if (pid <= 0) return 0;
    const double now = tolvkit::platform::currentProcessTable().resourceUsage(pid).cpuSeconds;
    const double since = pid == workerPid_ ? now - workerCpu_ : now;
    workerPid_ = pid;
    workerCpu_ = now;
    return since;
  }
  // The engine worker's peak resident bytes, 0 when none runs.
  uint64_t workerPeakResident() {
    const int pid = workerPid();
    return pid <= 0 ? 0 : tolvkit::platform::currentProcessTable().resourceUsage(pid).peakResident;
  }

 private:
  static std::unique_ptr<Bench>& instance() {
    static std::unique_ptr<Bench> bench;
    return bench;
  }
  static std::string& failure() {
    static std::string text;
    return text;
  }
  static std::string bytes(int seed) { return korvi::testing::unrepeatedBytes(fileBytes(), seed); }
  // The running engine worker of the road's repository, 0 when none.
  int workerPid() {
    DedupEngine::Worker::WorkerLock::Info worker;
    try {
      worker = DedupEngine::Worker::WorkerLock::getStatus(tolvkit::Path(road().repository())).first;
    } catch (const std::exception&) {
      return 0;
    }
    return worker.pid > 0 && worker.isAlive() ? worker.pid : 0;
  }
  static ImageBackupRoad::Options options() {
    ImageBackupRoad::Options options;
    options.volumes = {{kVolume, "Projects", "3C3C3C3C-0000-4000-8000-00000000003C", "/Volumes/Projects", false, {}}};
    options.containerMiB = containerMiB();
    options.gptHeader = KORVI_GPT_HEADER;
    options.hostProgram = KORVI_KEXTHOST_PROGRAM;
    options.mirrorDisks = false;  // the product's road only
    return options;
  }

  korvi::testing::StandaloneImageRoad run_;
  std::vector<korvi::testing::StoredImage> images_;
  size_t versions_ = 0;
  int rewritten_ = 0;
  int workerPid_ = 0;
  double workerCpu_ = 0;
};

void fullImage(benchmark::State& state) {
  std::string error;
  Bench* shared = Bench::get(error);
  if (shared == nullptr) return state.SkipWithError(error.c_str());
  Bench& bench = *shared;
  double cpu = 0;
  double workerCpu = 0;
  bench.workerCpuSeconds();
  tolvkit::platform::ProcessTable& processes = tolvkit::platform::currentProcessTable();
  // What the process holds before the backup (the world, the volume's files made) is not the backup's.
  const uint64_t residentBefore = processes.memoryUsage(::getpid()).first;
  const uint64_t peakBefore = processes.resourceUsage(::getpid()).peakResident;
  const bool peakRestarted = tolvkit::platform::restartOwnPeakResident();
  for (auto _ : state) {
    const double start = processCpuSeconds();
    if (!bench.ensureFull(error)) return fail(state, error);
    cpu = processCpuSeconds() - start;
    workerCpu = bench.workerCpuSeconds();
  }
  const uint64_t peakDuring = processes.resourceUsage(::getpid()).peakResident;
  const double gb = static_cast<double>(bench.volumeBytes()) / static_cast<double>(kGB);
  state.SetBytesProcessed(static_cast<int64_t>(bench.volumeBytes()));
  state.counters["cpu_s_per_GB"] = cpu / gb;
  state.counters["worker_cpu_s_per_GB"] = workerCpu / gb;
  state.counters["uploaded_MB"] = static_cast<double>(bench.uploadedBytes()) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(std::max(peakBefore, peakDuring)) / 1e6;
  state.counters["rss_before_MB"] = static_cast<double>(residentBefore) / 1e6;
  if (peakRestarted) state.counters["backup_peak_rss_MB"] = static_cast<double>(peakDuring) / 1e6;
  state.counters["worker_peak_rss_MB"] = static_cast<double>(bench.workerPeakResident()) / 1e6;
}

void btrfsSend(benchmark::State& state) {
  std::string error;
  Bench* shared = Bench::get(error);
  if (shared == nullptr) return state.SkipWithError(error.c_str());
  Bench& bench = *shared;
  if (!bench.ensureFull(error)) return fail(state, error);
  const std::vector<std::string> snapshots = bench.road().world().snapshots(kVolume);
  if (snapshots.empty()) return fail(state, "the backup took no snapshot of the volume");
  const std::string snapshot = bench.road().world().snapshotFiles(kVolume, snapshots.back());
  const std::string stream = bench.file("send.stream");
  double cpu = 0;
  for (auto _ : state) {
    const double start = childrenCpuSeconds();
    const auto [code, text] = korvi::testing::runTool({"/usr/bin/btrfs", "send", "-q", "-f", stream, snapshot});
    cpu = childrenCpuSeconds() - start;
    if (code != 0) return fail(state, "btrfs send failed: " + text);
  }
  std::filesystem::remove(stream);
  state.SetBytesProcessed(static_cast<int64_t>(bench.volumeBytes()));
  state.counters["cpu_s_per_GB"] = cpu * static_cast<double>(kGB) / static_cast<double>(bench.volumeBytes());
}

void incremental(benchmark::State& state) {
  std::string error;
  Bench* shared = Bench::get(error);
  if (shared == nullptr) return state.SkipWithError(error.c_str());
  Bench& bench = *shared;
  if (!bench.ensureFull(error)) return fail(state, error);
  const int files = static_cast<int>(state.range(0)) * kFiles / 100;
  bench.rewrite(files);
  const uint64_t uploaded = bench.uploadedBytes();
  bench.workerCpuSeconds();
  double cpu = 0;
  for (auto _ : state) {
    const double start = processCpuSeconds();
    if (!bench.backUp(error)) return fail(state, error);
    cpu = processCpuSeconds() - start;
  }
  state.counters["changed_MB"] = static_cast<double>(files * fileBytes()) / 1e6;
  state.counters["uploaded_MB"] = static_cast<double>(bench.uploadedBytes() - uploaded) / 1e6;
  state.counters["cpu_s"] = cpu;
  state.counters["worker_cpu_s"] = bench.workerCpuSeconds();
}

// One backup each: a version is backed up once.
BENCHMARK(fullImage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(btrfsSend)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The test run's single pass keeps to one incremental version: every version costs the chain's fixed pauses.
BENCHMARK(incremental)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(1);
      if (!tolvkit::testing::benchTiny()) b->Arg(10);
    })
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Bench::release();
  benchmark::Shutdown();
  return failed || Bench::setUpFailed() ? 1 : 0;
}
