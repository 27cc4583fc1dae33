// Taking over a chain of folders one in the other (takeOverFolderTree), as deep as a user may make one: the walk's
// memory must grow with the depth alone and its descriptors not at all. Reports the folders taken over per second and
// how far the process's peak resident memory rose over the first walk, in KiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/fs/dir.h>
#include <tolvkit/testing/bench_size.h>

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

long peakKib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// `depth` folders "c", each in the one before, below the folder `top`; false when one could not be made.
bool makeChain(int top, int depth) {
  int at = ::dup(top);
  for (int level = 0; level < depth && at >= 0; ++level) {
    const int made = ::mkdirat(at, "c", 0777) == 0 ? ::openat(at, "c", kFolderFlags) : -1;
    ::close(at);
    at = made;
  }
  if (at < 0) return false;
  ::close(at);
  return true;
}

// Removes the chain below `top` by lifting each folder's child into its place: two names below `top` at most.
void removeChain(int top) {
  while (::renameat(top, "c/c", top, "lifted") == 0) {
    ::unlinkat(top, "c", AT_REMOVEDIR);
    ::renameat(top, "lifted", top, "c");
  }
  ::unlinkat(top, "c", AT_REMOVEDIR);
}

void BM_TakeOverDeepChain(benchmark::State& state) {
  const int depth = tolvkit::testing::benchSize<int>(static_cast<int>(state.range(0)), 50);
  const std::string name = (std::filesystem::temp_directory_path() / "dir-bench-XXXXXX").string();
  std::vector<char> folder(name.begin(), name.end());
  folder.push_back('\0');
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const int top = ::open(folder.data(), kFolderFlags);
  if (top < 0 || !makeChain(top, depth)) {
    state.SkipWithError("cannot make the chain");
  } else {
    const tolvkit::Path path(folder.data());
    const long before = peakKib();
    bool first = true;
    for (auto _ : state) {
      tolvkit::takeOverFolderTree(top, path);
      if (first) state.counters["peak_rss_growth_kib"] = static_cast<double>(peakKib() - before);
      first = false;
    }
    state.counters["folders_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * depth, benchmark::Counter::kIsRate);
  }
  if (top >= 0) {
    removeChain(top);
    ::close(top);
  }
  ::rmdir(folder.data());
}
BENCHMARK(BM_TakeOverDeepChain)->Arg(2000)->Arg(21000)->ArgName("depth")->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
