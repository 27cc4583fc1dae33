#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors, runs the whole test suite, then checks that the Release benchmarks build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
build=${KORVI_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVI_WERROR=ON \
      -DKORVI_SANITIZE=address,undefined -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest -j "$jobs" --output-on-failure --no-tests=error)

bench=${KORVI_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVI_WERROR=ON \
      -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=ON
cmake --build "$bench" -j "$jobs"
