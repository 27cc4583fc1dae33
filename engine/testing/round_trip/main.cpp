// Backs a synthetic disk image up and restores it, as the daemon will, against the local cloud stand-in:
//   korvi-round-trip [SIZE[K|M|G]] [SEED]
// SIZE defaults to 1G, SEED to 1. Two runs: uploads on, restored from the stand-in; uploads off, restored from the
// repository folder. One line per step; exit status 1 when any version differs or a step fails, 2 for a bad
// command line. The working folder is below TMPDIR and removed at the end.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/testing/round_trip.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

int main(int argc, char** argv) {
  using DedupEngine::testing::parseImageNumber;
  uint64_t size = 1ull << 30;
  uint64_t seed = 1;
  if (argc > 3 || (argc > 1 && (!parseImageNumber(argv[1], size, true) || size == 0)) ||
      (argc > 2 && !parseImageNumber(argv[2], seed, false))) {
    std::fprintf(stderr, "usage: %s [SIZE[K|M|G]] [SEED]\n", argv[0]);
    return 2;
  }
  bool ok = true;
  for (const bool uploads : {true, false}) {
    std::printf("%s, %llu MiB image, seed %llu\n",
                uploads ? "Uploads on, restored from the stand-in" : "Uploads off, restored from the repository folder",
                static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    try {
      tolvkit::testing::TempDir folder;
      DedupEngine::testing::RoundTrip trip(
          {size, seed, uploads, folder.path(), DedupEngine::testing::objectsFolderInMemory(size)});
      ok = trip.run([](const DedupEngine::testing::RoundTrip::Step& step) {
        std::printf("  %s\n", DedupEngine::testing::RoundTrip::describe(step).c_str());
        std::fflush(stdout);
      }) && ok;
    } catch (const std::exception& e) {
      std::printf("  set-up FAILED: %s\n", e.what());
      ok = false;
    }
  }
  std::printf("%s\n", ok ? "Both versions restored byte for byte on both paths." : "ROUND TRIP FAILED");
  return ok ? 0 : 1;
}
