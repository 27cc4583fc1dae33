#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each at full size for real figures.
# Arguments go to every benchmark program (e.g. --benchmark_filter=Crc32).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

build=${KORVI_BENCH_BUILD_DIR:-build-bench}
# No -Werror here: at -O3 GCC 12 reports std::string concatenation as out-of-bounds copies
# (false positives fixed in GCC 13); the test build is the warning gate. Many benchmarks stand on the
# tests' helpers (stand-ins, the engine worker's world, the extension's test threads), so the tests are
# configured too, but only the benchmark programs are built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$(nproc)" --target korvi-benchmarks

while read -r program <&3; do
  echo "== $(basename "$program")"
  "$program" "$@"
done 3< <(sort "$build/benchmarks.txt")
