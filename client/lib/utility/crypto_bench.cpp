// Whole-file MD5 of a large cache file: HashFileMD5 against md5sum on the same file, with the
// growth of the peak resident size while hashing (it must stay at the read buffer, whatever
// the file's size). KORVI_BENCH_MD5_BYTES sets the file size (default 1 GiB); KORVI_BENCH_TINY=1
// shrinks it to 1 MiB for a quick pass.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <korvi-daemon/utility/crypto.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/bench_size.h>

namespace {

size_t fileBytes() {
  if (tolvkit::testing::benchTiny()) return size_t{1} << 20;
  const char* bytes = std::getenv("KORVI_BENCH_MD5_BYTES");
  return bytes != nullptr ? std::stoull(bytes) : size_t{1} << 30;
}

// One file for every benchmark of the run, removed at exit.
class BenchFile {
 public:
  BenchFile() {
    std::string dir = (std::filesystem::temp_directory_path() / "korvi-md5-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir_ + "/cache.bin";
    tolvkit::ScopedFd out(path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::mt19937_64 gen(1);
    std::string block(size_t{1} << 20, '\0');
    for (size_t done = 0, total = fileBytes(); done < total; done += block.size()) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t v = gen();
        block.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
      }
      out.write(block.data(), std::min(block.size(), total - done));
    }
  }
  ~BenchFile() { std::filesystem::remove_all(dir_); }

  const std::string& path() const { return path_; }
  size_t size() const { return std::filesystem::file_size(path_); }

 private:
  std::string dir_;
  std::string path_;
};

const BenchFile& benchFile() {
  static const BenchFile file;
  return file;
}

long maxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_HashFileMD5(benchmark::State& state) {
  const BenchFile& file = benchFile();
  const long before = maxRssKiB();
  for (auto _ : state) {
    const std::string digest = AgentBackup::Utility::Crypto::HashFileMD5(file.path());
    if (digest.size() != 32) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(maxRssKiB() - before);
}
BENCHMARK(BM_HashFileMD5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5sum(benchmark::State& state) {
  const BenchFile& file = benchFile();
  for (auto _ : state) {
    tolvkit::process::SubProcess md5sum("/usr/bin/md5sum", {file.path()});
    md5sum.setStdOutput(tolvkit::Path("/dev/null"), 0);
    const int status = md5sum.call();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("md5sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
