// Input sizes of the benchmarks. Run for figures they use their full inputs; the test run starts
// each once with KORVI_BENCH_TINY=1 so that a broken benchmark fails, and then they use token
// inputs (their figures are not looked at there). Header-only: benchmarks link no test library.
#pragma once

#include <cstdlib>
#include <cstring>

namespace tolvkit::testing {

// True when KORVI_BENCH_TINY is set to anything but "" or "0". Reads the environment on each call.
inline bool benchTiny() {
  const char* value = std::getenv("KORVI_BENCH_TINY");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// `full` for figures, `tiny` in the test run.
template <typename T>
T benchSize(T full, T tiny) {
  return benchTiny() ? tiny : full;
}

}  // namespace tolvkit::testing
