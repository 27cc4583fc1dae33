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
# The benchmarks that run the programs against the stand-ins link the test helpers, which exist only in a
# tree configured with the tests: configure them, but build the benchmarks alone (with the programs they start).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=ON
mapfile -t benches < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_-]*_bench\):.*/\1/p' | sort -u)
cmake --build "$build" -j "$(nproc)" --target "${benches[@]}"

for program in $(find "$build" -name '*_bench' -type f -executable | sort); do
  echo "== $(basename "$program")"
  "$program" "$@"
done
