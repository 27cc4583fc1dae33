// The kill matrix at full size: versions of a 256 MiB image backed up through the client API and the real worker
// program against the cloud stand-in, the worker or the client killed with SIGKILL at 30 points, uploads on and off;
// prints one table row per point (and per clean version) and the growth of each lane, in Markdown. With
// KORVI_BENCH_TINY=1 (the test run) a 4 MiB image and the first point. Exit status 1 when the set-up fails;
// what the points find is printed, not judged (the suite's kill-matrix test judges it).
#include <cstdio>
#include <exception>
#include <vector>

#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/testing/kill_matrix.h>

int main() {
  using DedupEngine::testing::KillMatrix;
  using tolvkit::testing::benchSize;
  const uint64_t size = benchSize<uint64_t>(256u << 20, 4u << 20);
  std::vector<KillMatrix::Point> points = KillMatrix::benchPoints();
  points.resize(benchSize<size_t>(points.size(), 1));
  // The launch polls the worker's status at production's pace; here it notices the start within 20 ms.
  tolvkit::testing::ShortSleepTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  std::printf("Kill matrix: %llu MiB image, %zu kill points\n\n", static_cast<unsigned long long>(size >> 20),
              points.size());
  std::printf("| point | killed there | killed version | next backup | restores | leftovers | s |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  try {
    tolvkit::testing::TempDir folder;
    KillMatrix matrix({size, 1, folder.path()});
    matrix.run(
        points,
        [](const KillMatrix::Outcome& o) {
          const bool clean = o.point.rfind("clean version", 0) == 0;
          std::printf("| %s | %s | %s | %s | %s | %s | %.1f |\n", o.point.c_str(),
                      clean ? "-" : (o.reached ? "yes" : "no"), clean ? "-" : o.killed.c_str(),
                      o.nextBackupOk ? "ok" : "FAILED", o.restoresOk ? "identical" : "FAILED",
                      o.leftoversOk ? "none" : "FOUND", o.seconds);
          if (!o.ok()) std::printf("|  | %s | | | | | |\n", o.detail.c_str());
          std::fflush(stdout);
        },
        [](const KillMatrix::Growth& g) {
          std::printf(
              "\n%s: after 4 clean versions %.2f MiB, %.1f KiB per odd version, %.1f KiB per even one; %d "
              "committed versions and %d kills (%d temporary images kept) later %.2f MiB, %+.1f KiB over what "
              "they need (%s); every committed version restored: %s\n",
              g.uploads ? "uploads on" : "uploads off", static_cast<double>(g.cleanBytes) / (1 << 20),
              static_cast<double>(g.oddVersionBytes) / 1024, static_cast<double>(g.evenVersionBytes) / 1024,
              g.committedAfter, g.kills, g.temporaryImagesKept, static_cast<double>(g.finalBytes) / (1 << 20),
              static_cast<double>(g.excessBytes) / 1024, g.ok ? "within the allowance" : "OVER the allowance",
              g.restores.empty() ? "identical" : g.restores.c_str());
          std::fflush(stdout);
        });
  } catch (const std::exception& e) {
    std::printf("set-up FAILED: %s\n", e.what());
    return 1;
  }
  return 0;
}
