// The daemon program backing up a btrfs-backed volume from "backup_now" to the service's finish, as the whole-backup
// tests run it (the stand-in Mac, the device host, the engine worker, the cloud stand-ins): a container of 1 GiB whose
// stand-alone volume holds 768 MiB of files (KORVI_BENCH_TINY=1: the least the world takes, with a few MiB), and the
// figures the image pipeline's own benchmarks cannot show: the peak RSS of the daemon and of the engine worker; the
// latency of one read of the virtual disk, p50 and p99, apart for reads the disk's cache served (hit) and reads
// passed to the daemon (miss), as the device host timed each from its arrival to its answer; the snapshot step's
// time from the run's performance summary; and, in a second run killed (SIGKILL) at its first image checkpoint, the
// time from the restart to the first byte the resumed run copies again (its event delays capped at 2 s, as in the
// tests, and the wait an abnormal exit imposes included).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>

#include <korvi-kext/log/request_log.h>

#include <korvi-daemon/testing/daemon_backup_road.h>

namespace {

using korvi::testing::DaemonBackupRoad;
using korvi::testing::DaemonRun;
using tolvkit::testing::eventually;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::minutes kRunBound{30};
constexpr const char* kCheckpointPath = "/umbrixa/backup/v1/stream/checkpoint";

// Room for the killed version's leftovers beside the resumed one's: a killed image keeps its data until space is
// reclaimed, and on a 1 GiB container the resumed copy of 640 MiB ran out of space.
unsigned containerMiB() { return tolvkit::testing::benchSize(2048u, DaemonBackupRoad::kContainerMiB); }
// Bytes of one more file in the volume beside the road's few MiB.
uint64_t bulkBytes() { return tolvkit::testing::benchSize<uint64_t>(640ull << 20, 0); }

// Writes `bytes` of pseudo-random data (nothing for the engine to compress or find twice) to `path`, 4 MiB at a time.
void writeBulk(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string piece(4u << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes; done += piece.size()) {
    for (size_t i = 0; i < piece.size(); i += sizeof(x)) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(piece.data() + i, &x, sizeof(x));
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), bytes - done)));
  }
}

// The peak resident set of process `pid` in MiB (VmHWM), 0 when it cannot be read.
double peakRssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The engine worker serving the repository below `root` (the stand-in Mac's), -1 when none runs.
pid_t workerPid(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error || exe.filename() != "KorviBackupEngine") continue;
    const std::string arguments = tolvkit::testing::readFile((entry.path() / "cmdline").string());
    if (arguments.find(root) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// The largest peak resident set the worker showed while `condition` was waited for (the worker may end with the run).
template <class Condition>
bool awaitWatchingWorker(const std::string& root, double& peakMiB, Condition condition) {
  return eventually(
      [&] {
        const pid_t worker = workerPid(root);
        if (worker > 0) peakMiB = std::max(peakMiB, peakRssMiB(worker));
        return condition();
      },
      kRunBound);
}

// The read latencies the device host recorded in the daemon's request log, in microseconds: served from the disk's
// cache, and passed to the daemon.
struct ReadLatencies {
  std::vector<double> hits;
  std::vector<double> misses;
};

ReadLatencies readLatencies(const std::string& logFile) {
  ReadLatencies out;
  const std::string bytes = tolvkit::testing::readFile(logFile);
  constexpr size_t kRecord = 32;
  for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
    uint32_t word = 0;
    uint64_t nanoseconds = 0;
    std::memcpy(&word, bytes.data() + at, sizeof(word));
    std::memcpy(&nanoseconds, bytes.data() + at + 24, sizeof(nanoseconds));
    if ((word & korvi::kext::kRequestLogWrite) != 0) continue;
    ((word & korvi::kext::kRequestLogPassedToDaemon) != 0 ? out.misses : out.hits)
        .push_back(static_cast<double>(nanoseconds) / 1000.0);
  }
  return out;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

double percentile(std::vector<double> values, unsigned percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// The snapshot step's time in seconds from the last performance summary in the daemon's log; 0 when none names it.
double snapshotSeconds(const std::string& log) {
  const size_t summary = log.rfind("\"snapshot\" :");
  if (summary == std::string::npos) return 0;
  const size_t time = log.find("\"time\" :", summary);
  if (time == std::string::npos) return 0;
  return std::stod(log.substr(time + 8)) / 1e9;
}

// The bytes the device host's mirrors other than `old` hold: what the disks published since took of their copies.
// (The killed run's copier may still write to its own disks.)
uint64_t mirroredBytes(const DaemonBackupRoad& road, const std::vector<std::string>& old) {
  uint64_t bytes = 0;
  for (const std::string& mirror : road.mirrors()) {
    if (std::find(old.begin(), old.end(), mirror) != old.end()) continue;
    struct stat info {};
    if (::stat(mirror.c_str(), &info) == 0) bytes += static_cast<uint64_t>(info.st_blocks) * 512;
  }
  return bytes;
}

// The service's running-task list once the daemon asked it to resume the lost stream of running task `id`: the task
// with the token of a new dedup task.
void renewTokenOnResume(DaemonBackupRoad& road, uint64_t id, int64_t version) {
  Json::Value rule = tolvkit::testing::CloudStandin::replyRule(DaemonBackupRoad::kRunningTasksPath, 200, "", -1);
  rule.removeMember("body");
  rule["json"]["data"]["running_tasks"].append(
      DaemonBackupRoad::runningBackup(id, version, id + 1000, DaemonBackupRoad::newTask("bench-target").dedupToken));
  rule["after"]["path"] = DaemonBackupRoad::kResumePath;
  road.service().script(rule);
}

// A backup of version `version` as running task `id`, queued by "backup_now" and listed running by the service.
bool backupNow(DaemonBackupRoad& road, uint64_t id, int64_t version) {
  const std::string token = DaemonBackupRoad::newTask("bench-target").dedupToken;
  const size_t started = road.bodies(DaemonBackupRoad::kStartPath).size();
  road.answerStart(id, version, id + 1000);
  if (!road.ask(R"({"action": "backup_now"})")) return false;
  if (!eventually([&] { return road.bodies(DaemonBackupRoad::kStartPath).size() > started; }, kRunBound)) return false;
  Json::Value tasks(Json::arrayValue);
  tasks.append(DaemonBackupRoad::runningBackup(id, version, id + 1000, token));
  road.setRunningTasks(tasks);
  road.pullRunningTasks();
  return true;
}

// Until `finishes` runs were reported and the last one's performance summary is logged; whether that run completed.
bool finished(DaemonBackupRoad& road, size_t finishes, double& workerPeakMiB) {
  const auto summaries = [&road] { return occurrences(road.logText(), "\"snapshot_id\" :"); };
  const size_t before = summaries();
  return awaitWatchingWorker(road.mac().root(), workerPeakMiB,
                             [&] { return road.bodies(DaemonBackupRoad::kFinishPath).size() >= finishes; }) &&
         eventually([&] { return summaries() > before; }, kRunBound) &&
         road.bodies(DaemonBackupRoad::kFinishPath).back()["client_status"] == 2;
}

void daemonBackup(benchmark::State& state) {
  const std::string why = DaemonBackupRoad::cannotRunReason();
  if (!why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    DaemonBackupRoad road(containerMiB());
    if (bulkBytes() != 0) writeBulk(road.backingOf(DaemonBackupRoad::kVolume) + "/bulk.bin", bulkBytes());
    road.answerFinish(2);
    std::unique_ptr<DaemonRun> daemon = road.start();
    if (!road.awaitReady(*daemon)) return state.SkipWithError("the daemon did not come up");
    double workerPeakMiB = 0;
    if (!backupNow(road, 9001, 6) || !finished(road, 1, workerPeakMiB)) {
      return state.SkipWithError("the backup did not complete");
    }
    state.counters["daemon_peak_rss_MiB"] = peakRssMiB(daemon->pid());
    state.counters["worker_peak_rss_MiB"] = workerPeakMiB;
    const ReadLatencies reads = readLatencies(road.folders().workingSpace + "/log/kernel_request_logger.txt");
    state.counters["read_hits"] = static_cast<double>(reads.hits.size());
    state.counters["read_hit_p50_us"] = percentile(reads.hits, 50);
    state.counters["read_hit_p99_us"] = percentile(reads.hits, 99);
    state.counters["read_misses"] = static_cast<double>(reads.misses.size());
    state.counters["read_miss_p50_us"] = percentile(reads.misses, 50);
    state.counters["read_miss_p99_us"] = percentile(reads.misses, 99);
    state.counters["snapshot_s"] = snapshotSeconds(road.logText());

    // A second version killed at its first image checkpoint, and started again.
    const std::string held = road.storage().script([] {
      Json::Value rule(Json::objectValue);
      rule["method"] = "POST";
      rule["path"] = kCheckpointPath;
      rule["hold"] = true;
      return rule;
    }());
    const size_t checkpoints = road.storage().requests(kCheckpointPath).size();
    if (!backupNow(road, 9002, 7)) return state.SkipWithError("the second backup did not start");
    if (!eventually([&] { return road.storage().requests(kCheckpointPath).size() > checkpoints; }, kRunBound)) {
      return state.SkipWithError("the second backup reached no checkpoint");
    }
    daemon->kill(SIGKILL);
    road.storage().release(held);
    renewTokenOnResume(road, 9002, 7);
    const size_t resumes = road.bodies(DaemonBackupRoad::kResumePath).size();
    const std::vector<std::string> killedDisks = road.mirrors();
    const Clock::time_point restart = Clock::now();
    daemon = road.start();
    if (!road.awaitReady(*daemon)) return state.SkipWithError("the daemon did not come up again");
    road.pullRunningTasks();
    if (!eventually([&] { return road.bodies(DaemonBackupRoad::kResumePath).size() > resumes; }, kRunBound)) {
      return state.SkipWithError("the lost stream was not resumed");
    }
    road.pullRunningTasks();  // as the service's notification of the renewed task would
    if (!eventually([&] { return mirroredBytes(road, killedDisks) > 0; }, kRunBound)) {
      return state.SkipWithError("the resumed run copied nothing");
    }
    state.counters["restart_to_first_copied_byte_s"] = std::chrono::duration<double>(Clock::now() - restart).count();
    if (!finished(road, 2, workerPeakMiB)) return state.SkipWithError("the resumed backup did not complete");
    daemon->kill(SIGTERM);
  }
}

BENCHMARK(daemonBackup)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
