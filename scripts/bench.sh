#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each at full size for real figures.
# Arguments go to every benchmark program (e.g. --benchmark_filter=Crc32).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

build=${KORVI_BENCH_BUILD_DIR:-build-bench}
# No -Werror here: at -O3 GCC 12 reports std::string concatenation as out-of-bounds copies
# (false positives fixed in GCC 13); the test build is the warning gate.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$(nproc)"

for program in $(find "$build" -name '*_bench' -type f -executable | sort); do
  echo "== $(basename "$program")"
  "$program" "$@"
done
