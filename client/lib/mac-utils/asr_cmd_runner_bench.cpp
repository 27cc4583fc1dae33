// The volume copier and its system-log collector against the macOS stand-in world:
//  - the collector over a large log window (100 MB; KORVI_BENCH_TINY=1: 256 KiB): its time and
//    the growth of the peak resident size, which must stay flat (lines are matched as they
//    complete; only the unfinished end of the output is held; the pattern is compiled once);
//  - the asr stand-in copying a backed volume (1 GiB; tiny: 2 MiB) against dd bs=4M of the
//    same bytes, which bounds the image-backup tests that copy real bytes (needs root, a loop
//    device and btrfs; skipped with the reason otherwise);
//  - the copier's own CPU time while asr prints nothing (5 s; tiny: 0.5 s): one pass a second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/bench_size.h>

#include <korvi-daemon/mac-utils/asr_cmd_runner.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/log_cmd_runner.h>

namespace {

namespace fs = std::filesystem;

const std::string kStandin = KORVI_MACOS_STANDIN_DIR;

int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  tolvkit::process::SubProcess process(argv);
  process.keepEnv(true);
  if (out == nullptr) return process.call();
  const auto [in, fd] = process.pipe(false, true);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) out->append(buffer, static_cast<size_t>(n));
  return process.close();
}

// A private stand-in world (the basic one and a target volume disk3s7) for the whole run;
// its real bytes are released at exit.
class World {
 public:
  World() {
    std::string dir = (fs::temp_directory_path() / "korvi-asr-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    fs::create_directories(dir_ + "/world");
    fs::create_directories(dir_ + "/root");
    Json::Value world = read(kStandin + "/worlds/basic.json");
    Json::Value target;
    target["identifier"] = "disk3s7";
    target["uuid"] = "4B4B4B4B-0000-4000-8000-000000000001";
    target["name"] = "Target";
    target["mount_point"] = "/Volumes/Target";
    target["snapshots"] = Json::arrayValue;
    world["containers"][0]["volumes"].append(target);
    write(world);
    std::ofstream(dir_ + "/world/calls.jsonl").close();
    ::setenv("KORVI_MACOS_WORLD", (dir_ + "/world").c_str(), 1);
    ::setenv("KORVI_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (kStandin + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~World() {
    if (backed_) run({"/usr/bin/python3", kStandin + "/standin/admin.py", "release"});
    fs::remove_all(dir_);
  }

  const std::string& dir() const { return dir_; }

  Json::Value get() const { return read(dir_ + "/world/world.json"); }
  void write(const Json::Value& world) const {
    Json::StreamWriterBuilder builder;
    std::ofstream(dir_ + "/world/world.json") << Json::writeString(builder, world);
  }

  // "" once the container has real bytes, else why not.
  std::string back(unsigned sizeMiB) {
    std::string why;
    run({"/usr/bin/python3", kStandin + "/standin/admin.py", "available"}, &why);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    if (!why.empty()) return why;
    backed_ = true;
    const int status =
        run({"/usr/bin/python3", kStandin + "/standin/admin.py", "back", "disk3", std::to_string(sizeMiB)});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "cannot back disk3";
  }

  std::string backingOf(const std::string& identifier) const {
    const Json::Value world = get();
    for (const Json::Value& c : world["containers"]) {
      for (const Json::Value& v : c["volumes"]) {
        if (v["identifier"].asString() == identifier) return v["backing"].asString();
      }
    }
    return "";
  }

 private:
  static Json::Value read(const std::string& path) {
    std::ifstream in(path);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors)) std::abort();
    return value;
  }

  std::string dir_;
  bool backed_ = false;
};

// Made on first use and released by main before the process's own statics go.
std::unique_ptr<World>& worldHolder() {
  static std::unique_ptr<World> w;
  return w;
}

World& world() {
  if (!worldHolder()) worldHolder() = std::make_unique<World>();
  return *worldHolder();
}

long maxRssKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double cpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void writePseudoRandom(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(7);
  std::string block(size_t{1} << 20, '\0');
  for (size_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      const uint64_t v = gen();
      block.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

// Runs first, while the peak resident size is still this benchmark's own.
void BM_CollectorOverALargeWindow(benchmark::State& state) {
  const size_t bytes = tolvkit::testing::benchSize<size_t>(100u << 20, 256u << 10);
  const std::string logFile = world().dir() + "/system.log";
  {
    std::ofstream out(logFile);
    size_t written = 0;
    for (size_t i = 0; written < bytes; ++i) {
      const std::string line = i % 10000 == 0 ? "kernel: (apfs) ekwk: inode " + std::to_string(i) + " paddr 0x1f00\n"
                                              : "kernel: disk3s5 apfs_vnop_read node " + std::to_string(i) + " ok\n";
      out << line;
      written += line.size();
    }
  }
  Json::Value w = world().get();
  w["log_file"] = logFile;
  world().write(w);
  LogCmdRunner collector;
  collector.setPatternCheck(R"(.*ek\D*(\d+)\D*paddr.*)");
  const long before = maxRssKiB();
  size_t found = 0;
  for (auto _ : state) {
    if (collector.executeLogCmd(0, 1) != 0) state.SkipWithError("log show failed");
    found = collector.getFoundResults().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(maxRssKiB() - before);
  state.counters["found"] = static_cast<double>(found);
  w.removeMember("log_file");
  world().write(w);
  fs::remove(logFile);
}
BENCHMARK(BM_CollectorOverALargeWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

size_t copyBytes() { return tolvkit::testing::benchSize<size_t>(size_t{1} << 30, 2u << 20); }

// The source volume disk3s2 with one file, and its snapshot "bench"; "" or why not. The file
// system holds the source, the target's copy, the snapshot the copy leaves on the target (which
// keeps the first copy's bytes) and dd's copy.
std::string backedSource() {
  static const std::string why = [] {
    const unsigned sizeMiB = static_cast<unsigned>(copyBytes() >> 20) * 5 + 512;
    std::string reason = world().back(sizeMiB);
    if (!reason.empty()) return reason;
    writePseudoRandom(world().backingOf("disk3s2") + "/payload.bin", copyBytes());
    const int status = run({"/usr/bin/python3", kStandin + "/standin/admin.py", "snapshot", "disk3s2", "bench",
                            "7E7E7E7E-0000-4000-8000-000000000007"});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : std::string("cannot snapshot");
  }();
  return why;
}

void BM_AsrCopiesABackedVolume(benchmark::State& state) {
  const std::string why = backedSource();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  APFSVolume volume;
  volume.identifier = "disk3s2";
  volume.uuid = "5E6F7A8B-9C0D-4E1F-2A3B-4C5D6E7F8AAA";
  ASRCmdRunner runner(volume);
  for (auto _ : state) {
    if (runner.executeASRTo("disk3s2", "disk3s7", "bench").code != ASRResultCode::Success) {
      state.SkipWithError("asr failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copyBytes()));
}
BENCHMARK(BM_AsrCopiesABackedVolume)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_DdOfTheSameBytes(benchmark::State& state) {
  const std::string why = backedSource();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const Json::Value w = world().get();
  std::string snapshot;
  for (const Json::Value& v : w["containers"][0]["volumes"]) {
    if (v["identifier"].asString() != "disk3s2") continue;
    for (const Json::Value& s : v["snapshots"]) {
      if (s["name"].asString() == "bench") snapshot = s["backing"].asString();
    }
  }
  const std::string target = world().backingOf("disk3s7") + "/dd.bin";
  for (auto _ : state) {
    run({"/bin/dd", "if=" + snapshot + "/payload.bin", "of=" + target, "bs=4M", "status=none"});
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copyBytes()));
}
BENCHMARK(BM_DdOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_CopierCpuWhileAsrIsQuiet(benchmark::State& state) {
  const double quiet = tolvkit::testing::benchSize(5.0, 0.5);
  Json::Value w = world().get();
  Json::Value fault;
  fault["program"] = "asr";
  fault["args"].append("restore");
  fault["exit"] = 0;
  fault["delay"] = quiet;
  w["faults"].append(fault);
  world().write(w);
  ASRCmdRunner runner;
  double cpu = 0;
  for (auto _ : state) {
    const double start = cpuSeconds();
    runner.executeASRCmd(Command::program({"asr", "restore"}));
    cpu += cpuSeconds() - start;
  }
  state.counters["copier_cpu_ms_per_quiet_s"] = cpu * 1000 / (quiet * static_cast<double>(state.iterations()));
  w["faults"] = Json::arrayValue;
  world().write(w);
}
BENCHMARK(BM_CopierCpuWhileAsrIsQuiet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  worldHolder().reset();
  return 0;
}
